/*
 * Turns Python arguments into the C++ values a stream needs, with failures returned as a
 * ModuleError inside PyExpected. The helpers at the top do the shared work on seconds, file system
 * bytes, environment entries, sequence items and descriptors; the convert_ functions add the
 * empty-slot and None cases, the range checks and the parameter's name. A null argument stands for
 * an empty slot. An exception that a Python call leaves pending is taken over with fetch_pending.
 * The result of convert_redaction is what convert_record takes and hands on to the cassette's
 * writer.
 */
#include "binding/stream_convert.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <string_view>

#include "binding/convert.h"
#include "binding/display.h"
#include "binding/messages.h"

namespace vurda {
namespace {

ModuleError value_error(std::string message) {
  return ModuleError::deferred(ErrorClass::value_error, std::move(message));
}

PyExpected<double> seconds_of(PyObject* argument) {
  // bool is a subclass of int in Python, so without the first test True would pass PyLong_Check
  // and count as one second.
  if (PyBool_Check(argument) || !(PyFloat_Check(argument) || PyLong_Check(argument))) {
    return type_mismatch(argument, "PyFloat");
  }
  const double value = PyFloat_Check(argument) ? PyFloat_AsDouble(argument) : PyLong_AsDouble(argument);
  // -1.0 is a possible value as well as the error sign, so the pending exception tells them apart.
  // An int too large for a double ends here with its OverflowError; a real -1 goes on to the
  // caller's range check.
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    return ModuleError::fetch_pending();
  }
  return value;
}

// os.fsencode: the bytes of a str in the file system's encoding, bytes as they are.
PyExpected<std::string> file_system_bytes(PyObject* argument) {
  PyRef path = PyRef::steal(PyOS_FSPath(argument));
  if (!path) {
    return ModuleError::fetch_pending();
  }
  // PyOS_FSPath gives a str or bytes, so what is not a str is already bytes and is moved along
  // without encoding.
  PyRef bytes = PyUnicode_Check(path.get()) ? PyRef::steal(PyUnicode_EncodeFSDefault(path.get())) : std::move(path);
  if (!bytes) {
    return ModuleError::fetch_pending();
  }
  PyExpected<std::string> text = bytes_text(bytes.get());
  // A C string ends at its first NUL, so "a\0b" would reach the system as "a".
  if (text && text->find('\0') != std::string::npos) {
    return value_error(binding_message(BindingMessage::embedded_null));
  }
  return text;
}

PyExpected<std::vector<std::string>> environment_of(PyObject* argument) {
  // PyMapping_Check says yes to a list too, since it can be subscripted; PyMapping_Items then
  // fails on it with AttributeError for want of items().
  PyRef items = PyRef::steal(PyMapping_Check(argument) != 0 ? PyMapping_Items(argument) : nullptr);
  if (!items) {
    // With no exception pending, PyMapping_Check said no. AttributeError and TypeError are read as
    // "not a mapping" and give way to the type mismatch; another exception, such as one raised
    // inside the object's own items(), is passed on as it is.
    if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_AttributeError) != 0 ||
        PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      return type_mismatch(argument, "PyMapping");
    }
    return ModuleError::fetch_pending();
  }
  const Py_ssize_t count = PyList_Size(items.get());
  std::vector<std::string> entries;
  // PyList_Size gives -1 on failure, which as a size_t would ask for an enormous reservation.
  entries.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(count, 0)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(items.get(), i));
    // A class may define items() as it likes, so the pairs are checked before they are taken
    // apart.
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      return type_mismatch(argument, "PyMapping");
    }
    PyRef key = PyRef::borrow(PyTuple_GetItem(item.get(), 0));
    PyRef value = PyRef::borrow(PyTuple_GetItem(item.get(), 1));
    PyExpected<std::string> name = file_system_bytes(key.get());
    if (!name) {
      return std::move(name).error();
    }
    // The first "=" of an entry ends its name: a name "A=B" with the value "C" would read back as
    // A holding "B=C".
    if (name->empty() || name->find('=') != std::string::npos) {
      return value_error(binding_message(BindingMessage::environment_name));
    }
    PyExpected<std::string> text = file_system_bytes(value.get());
    if (!text) {
      return std::move(text).error();
    }
    // "PATH" and "/bin" become "PATH=/bin". Keys that differ in Python but encode alike, such as
    // "A" and b"A", give two entries, in the order of the items.
    entries.push_back(std::move(*name).append("=").append(*text));
  }
  return entries;
}

// A new tuple of the sequence's items; str, bytes and bytearray are refused
// as one argument that iterates as many.
PyExpected<PyRef> items_of(PyObject* argument) {
  if (PyUnicode_Check(argument) || PyBytes_Check(argument) || PyByteArray_Check(argument) ||
      PySequence_Check(argument) == 0) {
    return type_mismatch(argument, "PySequence");
  }
  // The tuple holds its own references, so its length and items stay fixed even if the caller's
  // list changes during the conversion.
  PyRef items = PyRef::steal(PySequence_Tuple(argument));
  if (!items) {
    return ModuleError::fetch_pending();
  }
  return items;
}

// A descriptor, or -1 for a number that cannot be one.
PyExpected<int> descriptor_of(PyObject* number) {
  if (PyBool_Check(number) || !PyLong_Check(number)) {
    return type_mismatch(number, "PyLong");
  }
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(number, &overflow);
  // On overflow the result is -1 too, but with the overflow flag set and no exception pending, so
  // that case passes on to the range check.
  if (value == -1 && PyErr_Occurred() != nullptr) {
    return ModuleError::fetch_pending();
  }
  // 5 gives 5, while -5, 2**40 and 2**80 all give -1. The callers decide what -1 means:
  // convert_error_choice refuses it, convert_descriptors keeps it.
  return overflow != 0 || value < 0 || value > INT_MAX ? -1 : static_cast<int>(value);
}

// One message under two classes: type_error for an argument of the wrong kind, value_error for one
// of the right kind whose value is not usable.
ModuleError no_error_choice(ErrorClass error_class) {
  return ModuleError::deferred(error_class, binding_message(BindingMessage::standard_error_choice));
}

// The descriptor an object's fileno() gives.
PyExpected<int> file_descriptor_of(PyObject* file) {
  PyRef number = PyRef::steal(PyObject_CallMethod(file, "fileno", nullptr));
  if (!number) {
    return ModuleError::fetch_pending();  // io.UnsupportedOperation and the like, as they are
  }
  if (PyBool_Check(number.get()) || !PyLong_Check(number.get())) {
    return no_error_choice(ErrorClass::type_error);
  }
  return descriptor_of(number.get());
}

}  // namespace

PyExpected<ErrorChoice> convert_error_choice(PyObject* argument) {
  if (argument == nullptr || argument == Py_None) {
    return ErrorChoice{};
  }
  if (PyUnicode_Check(argument)) {
    PyExpected<std::string> text = convert_text(argument, "stderr");
    if (!text) {
      return std::move(text).error();
    }
    constexpr std::array<std::pair<std::string_view, ErrorRoute>, 3> named = {{
        {"inherit", ErrorRoute::inherit},
        {"capture", ErrorRoute::capture},
        {"discard", ErrorRoute::discard},
    }};
    for (const auto& [name, route] : named) {
      if (*text == name) {
        return ErrorChoice{.route = route};
      }
    }
    // The names match exactly, so "Capture" ends here.
    return no_error_choice(ErrorClass::value_error);
  }
  // Must come before PyLong_Check, or True would be taken as descriptor 1.
  if (PyBool_Check(argument)) {
    return no_error_choice(ErrorClass::type_error);
  }
  PyExpected<int> descriptor = -1;
  if (PyLong_Check(argument)) {
    // subprocess's constants, as its users pass them: PIPE and DEVNULL.
    // STDOUT stays refused: the agent's standard output is its events.
    constexpr long subprocess_pipe = -1;
    constexpr long subprocess_devnull = -3;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(argument, &overflow);
    // -1 is also what the call returns on an error, so it means PIPE when no exception is pending.
    if (overflow == 0 && value == subprocess_pipe && PyErr_Occurred() == nullptr) {
      return ErrorChoice{.route = ErrorRoute::capture};
    }
    if (overflow == 0 && value == subprocess_devnull) {
      return ErrorChoice{.route = ErrorRoute::discard};
    }
    // Other negative numbers end up as -1 here: STDOUT, which is -2, is refused with a value_error
    // below.
    descriptor = descriptor_of(argument);
  } else {
    const int has_fileno = PyObject_HasAttrString(argument, "fileno");
    if (has_fileno == 0) {
      return no_error_choice(ErrorClass::type_error);
    }
    descriptor = file_descriptor_of(argument);
  }
  // Two failures are told apart here: an error held by the PyExpected is passed on, while a held
  // value below zero is a number that cannot be a descriptor.
  if (!descriptor) {
    return std::move(descriptor).error();
  }
  if (*descriptor < 0) {
    return no_error_choice(ErrorClass::value_error);
  }
  return ErrorChoice{.route = ErrorRoute::descriptor, .descriptor = *descriptor};
}

PyExpected<std::vector<std::string>> convert_texts(PyObject* argument, std::string_view parameter) {
  std::vector<std::string> texts;
  // None is not an empty slot here: it goes on to items_of, which refuses it as no sequence.
  if (argument == nullptr) {
    return texts;
  }
  PyExpected<PyRef> items = items_of(argument);
  if (!items) {
    return name_parameter(std::move(items).error(), parameter);
  }
  const Py_ssize_t count = PyTuple_Size(items->get());
  texts.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(count, 0)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const PyRef item = PyRef::borrow(PyTuple_GetItem(items->get(), i));
    // convert_text is given the parameter's name itself, so its error is returned without
    // name_parameter, unlike the one from items_of.
    PyExpected<std::string> text = convert_text(item.get(), parameter);
    if (!text) {
      return std::move(text).error();
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

PyExpected<std::vector<int>> convert_descriptors(PyObject* argument, std::string_view parameter) {
  std::vector<int> descriptors;
  if (argument == nullptr) {
    return descriptors;
  }
  PyExpected<PyRef> items = items_of(argument);
  if (!items) {
    return name_parameter(std::move(items).error(), parameter);
  }
  const Py_ssize_t count = PyTuple_Size(items->get());
  descriptors.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(count, 0)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const PyRef item = PyRef::borrow(PyTuple_GetItem(items->get(), i));
    PyExpected<int> descriptor = descriptor_of(item.get());
    if (!descriptor) {
      return name_parameter(std::move(descriptor).error(), parameter);
    }
    // A -1 keeps its place in the list, so the result has one entry for each item, in order and
    // with duplicates.
    descriptors.push_back(*descriptor);
  }
  return descriptors;
}

PyExpected<std::optional<double>> convert_optional_limit(PyObject* argument, std::string_view parameter) {
  if (argument == nullptr || argument == Py_None) {
    return std::optional<double>();
  }
  PyExpected<double> seconds = seconds_of(argument);
  if (!seconds) {
    return name_parameter(std::move(seconds).error(), parameter);
  }
  // Written as a negation so that NaN is refused as well: NaN > 0 is false, while NaN <= 0 would
  // be false too and let it through. Infinity passes.
  if (!(*seconds > 0)) {
    return value_error(binding_message(BindingMessage::must_be_positive, {parameter}));
  }
  return std::optional<double>(*seconds);
}

PyExpected<double> convert_grace(PyObject* argument, double fallback) {
  // None gets no special case and fails in seconds_of as a type mismatch; the fallback is returned
  // without a range check.
  if (argument == nullptr) {
    return fallback;
  }
  PyExpected<double> seconds = seconds_of(argument);
  if (!seconds) {
    return name_parameter(std::move(seconds).error(), "grace");
  }
  // The negated comparison catches NaN, negative numbers and minus infinity; isinf is left to
  // catch plus infinity. Zero is allowed.
  if (!(*seconds >= 0) || std::isinf(*seconds)) {
    return value_error(binding_message(BindingMessage::grace_range));
  }
  return *seconds;
}

PyExpected<Redaction> convert_redaction(PyObject* argument) {
  if (argument == nullptr || argument == Py_None) {
    return Redaction{};
  }
  PyExpected<std::vector<std::string>> patterns = convert_texts(argument, "redact");
  if (!patterns) {
    return std::move(patterns).error();
  }
  // Each pattern has to be a str before any is compiled, so a wrong type is reported ahead of a
  // bad expression.
  Expected<Redaction> compiled = Redaction::compile(*patterns);
  if (!compiled) {
    return ModuleError(std::move(compiled).error());
  }
  return std::move(*compiled);
}

PyExpected<std::shared_ptr<CassetteWriter>> convert_record(PyObject* argument, Redaction redaction) {
  if (argument == nullptr || argument == Py_None) {
    return std::shared_ptr<CassetteWriter>();
  }
  Descriptor file;
  std::string made;
  // Paths are tried first, so an object with both __fspath__ and fileno is opened by its path.
  if (PyUnicode_Check(argument) || PyBytes_Check(argument) || PyObject_HasAttrString(argument, "__fspath__") != 0) {
    PyExpected<std::string> path = file_system_bytes(argument);
    if (!path) {
      return name_parameter(std::move(path).error(), "record");
    }
    bool made_now = false;
    if (const int error = open_cassette_file(*path, file, made_now); error != 0) {
      // PyErr_SetFromErrnoWithFilenameObject reads errno, so the returned code is put back first.
      // The exception is then an OSError, or its subclass for that code, carrying the caller's
      // argument as its filename.
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, argument);
      return ModuleError::fetch_pending();
    }
    // The path is kept when this call made the file, and stays empty for a file that was there
    // before or came as a file object.
    if (made_now) {
      made = *path;
    }
  } else if (PyObject_HasAttrString(argument, "fileno") != 0) {
    if (PyObject_HasAttrString(argument, "flush") != 0) {
      // Text still in the object's own buffer has to reach the file now, or it would land after
      // records written through the descriptor.
      PyRef flushed = PyRef::steal(PyObject_CallMethod(argument, "flush", nullptr));
      if (!flushed) {
        return ModuleError::fetch_pending();
      }
    }
    PyExpected<int> descriptor = file_descriptor_of(argument);
    if (!descriptor) {
      return std::move(descriptor).error();
    }
    // The writer gets a duplicate of its own, so closing the caller's file object does not close
    // the cassette. The duplicate shares the file offset, is closed on exec, and is numbered 3 or
    // more to stay clear of the standard streams. A negative number skips fcntl and fails the
    // check below together with a descriptor that is not open.
    file = Descriptor(*descriptor < 0 ? -1 : ::fcntl(*descriptor, F_DUPFD_CLOEXEC, 3));
    if (!file.is_open()) {
      return value_error(binding_message(BindingMessage::record_choice));
    }
  } else {
    return ModuleError::deferred(ErrorClass::type_error, binding_message(BindingMessage::record_choice));
  }
  // The file, the redaction and the path move into the writer, so none of them may be used after
  // this call.
  Expected<std::shared_ptr<CassetteWriter>> writer =
      CassetteWriter::adopt(std::move(file), std::move(redaction), std::move(made));
  if (!writer) {
    return ModuleError(std::move(writer).error());
  }
  return std::move(*writer);
}

PyExpected<std::optional<std::string>> convert_optional_path(PyObject* argument, std::string_view parameter) {
  if (argument == nullptr || argument == Py_None) {
    return std::optional<std::string>();
  }
  PyExpected<std::string> path = file_system_bytes(argument);
  if (!path) {
    return name_parameter(std::move(path).error(), parameter);
  }
  return std::optional<std::string>(std::move(*path));
}

PyExpected<std::optional<std::vector<std::string>>> convert_optional_environment(PyObject* argument,
                                                                                 std::string_view parameter) {
  // None and an empty mapping differ: None gives an empty optional, {} gives an optional holding
  // an empty list.
  if (argument == nullptr || argument == Py_None) {
    return std::optional<std::vector<std::string>>();
  }
  PyExpected<std::vector<std::string>> entries = environment_of(argument);
  if (!entries) {
    return name_parameter(std::move(entries).error(), parameter);
  }
  return std::optional<std::vector<std::string>>(std::move(*entries));
}

}  // namespace vurda

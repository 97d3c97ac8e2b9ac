#include "binding/convert.h"

#include "binding/display.h"
#include "binding/messages.h"
#include "py/interned.h"

namespace vurda {
namespace {

// A reference of its own: Python code run by a lookup on the type may move the
// object to another class (`__class__` assignment) and let the old one go.
PyRef type_of(PyObject* object) { return PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

}  // namespace

ModuleError type_mismatch(PyObject* object, std::string_view target) {
  const PyRef type = type_of(object);
  PyRef qualname = get_attribute(type.get(), Name::dunder_qualname);
  if (!qualname) {
    PyErr_Clear();
  }
  const std::optional<std::string> name = read_text(qualname.get());
  const std::string shown = name ? *name : binding_message(BindingMessage::unnamed_type);
  return ModuleError::deferred(ErrorClass::type_error,
                               binding_message(BindingMessage::cannot_convert, {shown, target}));
}

// Only exactly TypeError is reworded to name the parameter; the new exception
// keeps the first one's __cause__ and suppresses its context.
ModuleError name_parameter(ModuleError error, std::string_view parameter) {
  if (error.exception_class() != PyExc_TypeError) {
    return error;
  }
  PyRef first = std::move(error).into_exception();
  if (!first) {
    return ModuleError::fetch_pending();
  }
  PyExpected<std::string> shown = display_text(first.get());
  if (!shown) {
    return std::move(shown).error();
  }
  const std::string message = binding_message(BindingMessage::named_parameter, {parameter, *shown});
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) {
    return ModuleError::api_failure();
  }
  PyRef renamed = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
  if (!renamed) {
    return ModuleError::api_failure();
  }
  PyException_SetCause(renamed.get(), PyException_GetCause(first.get()));
  return ModuleError::from_exception(PyRef::borrow(PyExc_TypeError), std::move(renamed));
}

namespace {

PyExpected<std::string> text_of(PyObject* argument) {
  if (!PyUnicode_Check(argument)) {
    return type_mismatch(argument, "PyString");
  }
  return encode_utf8(argument);
}

bool attribute_text_equals(PyObject* object, Name name, std::initializer_list<std::string_view> accepted) {
  PyRef attribute = get_attribute(object, name);
  if (!attribute) {
    PyErr_Clear();
    return false;
  }
  const std::optional<std::string> text = read_text(attribute.get());
  if (!text) {
    return false;
  }
  for (std::string_view candidate : accepted) {
    if (*text == candidate) {
      return true;
    }
  }
  return false;
}

bool is_numpy_bool_type(PyObject* type) {
  return attribute_text_equals(type, Name::dunder_module, {"numpy"}) &&
         attribute_text_equals(type, Name::dunder_name, {"bool_", "bool"});
}

// The attribute as the type's own method resolution finds it, before binding:
// each class of __mro__ is asked through its __dict__. A failing lookup counts
// as not found.
PyRef lookup_on_type(PyObject* type, Name name) {
  PyRef mro = get_attribute(type, Name::dunder_mro);
  if (!mro || !PyTuple_Check(mro.get())) {
    PyErr_Clear();
    return {};
  }
  const Py_ssize_t count = PyTuple_Size(mro.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef class_dict = get_attribute(PyTuple_GetItem(mro.get(), i), Name::dunder_dict);
    if (!class_dict) {
      PyErr_Clear();
      continue;
    }
    PyObject* key = interned(name);
    PyRef found = PyRef::steal(key != nullptr ? PyObject_GetItem(class_dict.get(), key) : nullptr);
    if (found) {
      return found;
    }
    PyErr_Clear();
  }
  return {};
}

// Binds a special method to `object` the way the interpreter does: through the
// descriptor-get slot of the attribute's type, when it has one.
PyExpected<PyRef> bind_special(PyRef attribute, PyObject* object, PyObject* type) {
  const PyRef attribute_type = type_of(attribute.get());
  void* slot = PyType_GetSlot(reinterpret_cast<PyTypeObject*>(attribute_type.get()), Py_tp_descr_get);
  if (slot != nullptr) {
    auto descr_get = reinterpret_cast<descrgetfunc>(slot);
    PyRef bound = PyRef::steal(descr_get(attribute.get(), object, type));
    if (!bound) {
      return ModuleError::fetch_pending();
    }
    return bound;
  }
  if (!PyErr_Occurred()) {
    return attribute;
  }
  // Python 3.9 serves PyType_GetSlot for heap types only. For a static type
  // the slot is exactly what its __get__ wraps, so call that instead.
  PyErr_Clear();
  PyRef get = lookup_on_type(attribute_type.get(), Name::dunder_get);
  if (!get) {
    return attribute;
  }
  PyRef bound = PyRef::steal(PyObject_CallFunctionObjArgs(get.get(), attribute.get(), object, type, nullptr));
  if (!bound) {
    return ModuleError::fetch_pending();
  }
  return bound;
}

PyExpected<bool> numpy_bool_flag(PyObject* argument, PyObject* type) {
  PyRef method = lookup_on_type(type, Name::dunder_bool);
  if (!method) {
    PyExpected<std::string> shown = display_text(type);
    if (!shown) {
      return std::move(shown).error();
    }
    return ModuleError::deferred(ErrorClass::type_error, binding_message(BindingMessage::no_bool_conversion, {*shown}));
  }
  PyExpected<PyRef> bound = bind_special(std::move(method), argument, type);
  if (!bound) {
    return std::move(bound).error();
  }
  PyRef result = PyRef::steal(PyObject_CallObject(bound->get(), nullptr));
  if (!result) {
    return ModuleError::fetch_pending();
  }
  if (!PyBool_Check(result.get())) {
    return type_mismatch(result.get(), "PyBool");
  }
  return result.get() == Py_True;
}

PyExpected<bool> flag_of(PyObject* argument) {
  if (PyBool_Check(argument)) {
    return argument == Py_True;
  }
  // Held for the whole conversion, which runs Python code at every lookup.
  const PyRef type = type_of(argument);
  if (is_numpy_bool_type(type.get())) {
    return numpy_bool_flag(argument, type.get());
  }
  return type_mismatch(argument, "PyBool");
}

}  // namespace

PyExpected<std::string> convert_text(PyObject* argument, std::string_view parameter) {
  PyExpected<std::string> text = text_of(argument);
  if (!text) {
    return name_parameter(std::move(text).error(), parameter);
  }
  return text;
}

PyExpected<std::optional<std::string>> convert_optional_text(PyObject* argument, std::string_view parameter) {
  if (argument == nullptr || argument == Py_None) {
    return std::optional<std::string>();
  }
  PyExpected<std::string> text = convert_text(argument, parameter);
  if (!text) {
    return std::move(text).error();
  }
  return std::optional<std::string>(std::move(*text));
}

PyExpected<std::optional<bool>> convert_optional_flag(PyObject* argument, std::string_view parameter) {
  if (argument == nullptr || argument == Py_None) {
    return std::optional<bool>();
  }
  PyExpected<bool> flag = flag_of(argument);
  if (!flag) {
    return name_parameter(std::move(flag).error(), parameter);
  }
  return std::optional<bool>(*flag);
}

}  // namespace vurda

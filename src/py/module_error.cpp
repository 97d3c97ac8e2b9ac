/*
 * Carries an error to the interpreter by one of two routes, told apart by whether type_ is set.
 * With type_ empty, failure_ holds a class and a message, and Python objects are made only on the
 * way out. With type_ set, the stored references are handed back. raise() and into_exception()
 * both consume the error; if a deferred error's object cannot be made, the exception from that
 * attempt stays pending instead.
 */
#include "py/module_error.h"

#include "lib/message.h"

namespace vurda {

ModuleError ModuleError::deferred(ErrorClass error_class, std::string message) {
  return ModuleError(Failure{error_class, std::move(message)});
}

ModuleError ModuleError::fetch_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // This clears the interpreter's error indicator and passes ownership of all three references
  // here, so each is either stolen by a handle or dropped.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return deferred(ErrorClass::system_error, core_message(CoreMessage::no_exception_set));
  }
  ModuleError error;
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  return error;
}

ModuleError ModuleError::api_failure() {
  // Running out of memory is no fault of the module: a large output on a host
  // with little memory is ordinary input.
  if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
    return fetch_pending();
  }
  // Printing also clears the indicator, so the internal fault starts with nothing pending.
  PyErr_Print();
  return internal_fault(core_message(CoreMessage::api_call_failed));
}

ModuleError ModuleError::from_exception(PyRef type, PyRef value) {
  ModuleError error;
  error.type_ = std::move(type);
  error.value_ = std::move(value);
  return error;
}

PyObject* ModuleError::exception_class() const {
  if (type_) {
    return type_.get();
  }
  switch (failure_.error_class) {
    case ErrorClass::runtime_error:
      return PyExc_RuntimeError;
    case ErrorClass::value_error:
      return PyExc_ValueError;
    case ErrorClass::type_error:
      return PyExc_TypeError;
    case ErrorClass::system_error:
      return PyExc_SystemError;
    case ErrorClass::import_error:
      return PyExc_ImportError;
    case ErrorClass::timeout_error:
      return PyExc_TimeoutError;
    case ErrorClass::memory_error:
      return PyExc_MemoryError;
    case ErrorClass::internal_fault:
      return internal_fault_class();
  }
  return internal_fault_class();
}

void ModuleError::raise() && {
  if (type_) {
    // PyErr_Restore takes over all three references, hence release() rather than get(); value and
    // traceback may be null.
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
  if (failure_.error_class == ErrorClass::memory_error) {
    PyErr_NoMemory();  // the interpreter's own instance: no room is needed to raise it
    return;
  }
  PyObject* cls = exception_class();
  if (cls == nullptr) {
    // internal_fault_class() failed and left its own exception pending, which goes up instead.
    return;
  }
  PyRef text = message_text();
  if (!text) {
    return;
  }
  if (failure_.error_class == ErrorClass::internal_fault) {
    // A tuple, so that the class is called with the message as its one argument.
    PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
    if (args) {
      PyErr_SetObject(cls, args.get());
    }
    return;
  }
  PyErr_SetObject(cls, text.get());
}

PyRef ModuleError::into_exception() && {
  if (type_) {
    PyObject* type = type_.release();
    PyObject* value = value_.release();
    PyObject* traceback = traceback_.release();
    // A fetched value may still be null or a bare argument; normalising makes it an instance of
    // the class. The traceback is held apart from it, so it is attached before its own reference
    // is dropped.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
      PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
  }
  PyObject* cls = exception_class();
  if (cls == nullptr) {
    return {};
  }
  if (failure_.error_class == ErrorClass::memory_error) {
    return PyRef::steal(PyObject_CallObject(cls, nullptr));
  }
  PyRef text = message_text();
  if (!text) {
    return {};
  }
  return PyRef::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
}

// The size is passed explicitly, so a zero byte does not cut the message short; bytes that are not
// UTF-8 give null with a UnicodeDecodeError pending.
PyRef ModuleError::message_text() const {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(failure_.message.data(), static_cast<Py_ssize_t>(failure_.message.size())));
}

PyObject* internal_fault_class() {
  // Lives for the life of the process, like the built-in exception classes.
  static PyObject* cls = nullptr;
  // A failed creation leaves cls null, so the next call tries again.
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("vurda._vurda.InternalFault",
                                    "A broken internal invariant of vurda. Derived from BaseException so that "
                                    "`except Exception` does not swallow it.",
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

}  // namespace vurda

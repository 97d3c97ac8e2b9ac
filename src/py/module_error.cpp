#include "py/module_error.h"

#include "lib/message.h"

namespace vurda {

ModuleError ModuleError::deferred(ErrorClass error_class, std::string message) {
  ModuleError error;
  error.error_class_ = error_class;
  error.message_ = std::move(message);
  return error;
}

ModuleError ModuleError::fetch_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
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
  switch (error_class_) {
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
    case ErrorClass::internal_fault:
      return internal_fault_class();
  }
  return internal_fault_class();
}

void ModuleError::raise() && {
  if (type_) {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
  PyObject* cls = exception_class();
  if (cls == nullptr) {
    return;
  }
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
  if (!text) {
    return;
  }
  if (error_class_ == ErrorClass::internal_fault) {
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
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
  if (!text) {
    return {};
  }
  return PyRef::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
}

PyObject* internal_fault_class() {
  // Lives for the life of the process, like the built-in exception classes.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("vurda._vurda.InternalFault",
                                    "A broken internal invariant of vurda. Derived from BaseException so that "
                                    "`except Exception` does not swallow it.",
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

}  // namespace vurda

#include "py/agent_error.h"

#include <utility>

namespace vurda {
namespace {

// A new int, or None for nothing.
PyRef returncode_object(std::optional<int> returncode) {
  // Tests whether a code is present, not its value: an exit code of 0 becomes the int 0, not None.
  return returncode ? PyRef::steal(PyLong_FromLong(*returncode)) : PyRef::borrow(Py_None);
}

// New bytes, or None for nothing.
PyRef bytes_object(const std::optional<std::string>& captured) {
  return captured ? PyRef::steal(PyBytes_FromStringAndSize(captured->data(), static_cast<Py_ssize_t>(captured->size())))
                  : PyRef::borrow(Py_None);
}

}  // namespace

PyObject* agent_error_class() {
  // Lives for the life of the process, like the built-in exception classes.
  // Written in Python, so that it takes its facts as keyword arguments and
  // keeps them as instance attributes only (which Ray's wrapper relies on).
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("vurda._agent_error"));
    if (!module) {
      return nullptr;
    }
    cls = PyObject_GetAttrString(module.get(), "AgentError");
  }
  return cls;
}

ModuleError agent_failure(Failure failure, std::optional<int> returncode, const std::optional<std::string>& captured,
                          const std::optional<std::string>& skipped_lines) {
  PyObject* cls = agent_error_class();
  if (cls == nullptr) {
    PyErr_Clear();
    return ModuleError(std::move(failure));
  }
  PyRef message = PyRef::steal(
      PyUnicode_FromStringAndSize(failure.message.data(), static_cast<Py_ssize_t>(failure.message.size())));
  PyRef error = message ? PyRef::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr)) : PyRef();
  PyRef code = returncode_object(returncode);
  PyRef bytes = bytes_object(captured);
  PyRef skipped = bytes_object(skipped_lines);
  if (!error || !code || !bytes || !skipped || PyObject_SetAttrString(error.get(), "returncode", code.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "stderr", bytes.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "skipped_lines", skipped.get()) < 0) {
    // Out of room: the message is still the agent's.
    PyErr_Clear();
    return ModuleError(std::move(failure));
  }
  return ModuleError::from_exception(PyRef::borrow(cls), std::move(error));
}

}  // namespace vurda

#include "py/agent_error.h"

#include <utility>

namespace vurda {
namespace {

// A new int, or None for nothing.
PyRef returncode_object(std::optional<int> returncode) {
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
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    PyRef attributes =
        PyRef::steal(Py_BuildValue("{sOsOsO}", "returncode", Py_None, "stderr", Py_None, "skipped_lines", Py_None));
    if (!attributes) {
      return nullptr;
    }
    cls = PyErr_NewExceptionWithDoc("vurda.AgentError",
                                    "The agent failed: it exited with a status other than 0, a signal killed it, "
                                    "its output is not UTF-8, or it gave no result.\n\n"
                                    "returncode: the exit code, or minus the signal's number (0 when the agent "
                                    "exited well but its output failed); stderr: the last bytes of its standard "
                                    "error as bytes when it was captured, else None; skipped_lines: when it "
                                    "gave no result, the last bytes (4 KiB at most) of the lines of its output "
                                    "that were not JSON, each ended by a line feed, else None.",
                                    PyExc_RuntimeError, attributes.get());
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

// ModuleError: a failure on its way to the interpreter, or an exception the interpreter raised.
#pragma once

#include <string>
#include <utility>

#include "lib/expected.h"
#include "lib/failure.h"
#include "py/py_ref.h"

namespace vurda {

// Either a deferred error (a class and a message; no Python object exists until
// it is raised) or a captured error (an exception the interpreter raised during
// the call, raised again unchanged). Move-only: an error has exactly one owner.
class ModuleError {
 public:
  // A failure from below: deferred, raised as its class with its message.
  ModuleError(Failure failure) noexcept : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static ModuleError deferred(ErrorClass error_class, std::string message);
  [[nodiscard]] static ModuleError internal_fault(std::string message) {
    return deferred(ErrorClass::internal_fault, std::move(message));
  }

  // Takes the interpreter's pending exception after a call signalled failure;
  // a SystemError stands in when none is pending.
  [[nodiscard]] static ModuleError fetch_pending();

  // For an interpreter call that must not fail: a pending MemoryError is taken
  // as it is, printing nothing; any other pending exception is printed and
  // the internal fault "Python API call failed" stands for it.
  [[nodiscard]] static ModuleError api_failure();

  // An exception object made by the module itself, raised as it is.
  [[nodiscard]] static ModuleError from_exception(PyRef type, PyRef value);

  ModuleError(ModuleError&&) noexcept = default;
  ModuleError& operator=(ModuleError&&) noexcept = default;
  ModuleError(const ModuleError&) = delete;
  ModuleError& operator=(const ModuleError&) = delete;
  ~ModuleError() = default;

  [[nodiscard]] bool is_deferred() const noexcept { return !type_; }
  // Meaningful for deferred errors only.
  [[nodiscard]] ErrorClass error_class() const noexcept { return failure_.error_class; }
  [[nodiscard]] const std::string& message() const noexcept { return failure_.message; }

  // The exception class this error raises: a borrowed reference.
  [[nodiscard]] PyObject* exception_class() const;

  // Makes the error the interpreter's pending exception, consuming it.
  void raise() &&;

  // The exception object this error stands for, consuming it; the pending
  // exception is left untouched. Null when the object cannot be made, with
  // that failure pending.
  [[nodiscard]] PyRef into_exception() &&;

 private:
  ModuleError() = default;
  // The message as a new str; null with the failure pending.
  [[nodiscard]] PyRef message_text() const;

  Failure failure_;
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// The class of internal faults, derived directly from BaseException; made on
// first need and kept for the life of the process. Borrowed; null with an
// exception set if it cannot be made.
[[nodiscard]] PyObject* internal_fault_class();

// The outcome of a routine that meets the interpreter: its error may be one
// the interpreter raised.
template <class T>
using PyExpected = Expected<T, ModuleError>;

}  // namespace vurda

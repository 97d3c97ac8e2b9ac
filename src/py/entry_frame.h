// The entry frame: every call from the interpreter into the module passes through it.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// Runs `body` (which yields PyExpected<PyRef>) behind a fault barrier and hands
// the interpreter a new reference, or null with the error raised. No C++
// exception leaves this frame. The caller holds the interpreter lock.
template <class Body>
PyObject* run_in_entry_frame(Body&& body) noexcept {
  try {
    PyExpected<PyRef> outcome = body();
    if (outcome) {
      return std::move(*outcome).release();
    }
    std::move(outcome).error().raise();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    ModuleError::internal_fault(fault.what()).raise();
  } catch (...) {
    ModuleError::internal_fault("unknown C++ exception").raise();
  }
  return nullptr;
}

}  // namespace vurda

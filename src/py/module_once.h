// The initialisation that both extension modules share: once per process,
// from one interpreter only.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/message.h"
#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// The two process-wide cells of a module definition.
struct ModuleOnce {
  std::atomic<std::int64_t> interpreter{-1};  // the first to initialise it; -1 until then
  PyObject* module = nullptr;                 // one strong reference, kept for the life of the process
};

// Creates the module from `definition` and runs `body` on it the first time;
// later calls give that same module. Another interpreter than the first is
// refused with an ImportError. A failed body leaves no module.
template <class Body>
PyExpected<PyRef> initialise_once(ModuleOnce& once, PyModuleDef& definition, Body&& body) {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) {
    return ModuleError::fetch_pending();
  }
  std::int64_t expected = -1;
  if (!once.interpreter.compare_exchange_strong(expected, current) && expected != current) {
    return ModuleError::deferred(ErrorClass::import_error,
                                 core_message(CoreMessage::no_sub_interpreters, {definition.m_name}));
  }
  if (once.module != nullptr) {
    return PyRef::borrow(once.module);
  }
  PyRef module = PyRef::steal(PyModule_Create2(&definition, PYTHON_ABI_VERSION));
  if (!module) {
    return ModuleError::fetch_pending();
  }
  if (PyExpected<void> done = body(module.get()); !done) {
    return std::move(done).error();
  }
  once.module = PyRef::borrow(module.get()).release();
  return module;
}

}  // namespace vurda

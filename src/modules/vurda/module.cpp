#include "modules/vurda/module.h"

#include <atomic>
#include <cstdint>

#include "lib/entry_frame.h"
#include "lib/interned.h"
#include "lib/message.h"
#include "modules/vurda/functions.h"

namespace vurda {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_vurda",
    "",  // so that __doc__ is "" rather than None
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Never released: the function objects point into them.
PyMethodDef auth_definition = {
    "auth",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(auth_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "auth(provider=None)\n--\n\n",
};
PyMethodDef run_definition = {
    "run",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "run(prompt, json_events=None, json_result=None)\n--\n\n",
};

// The first interpreter to initialise the module; -1 until then.
std::atomic<std::int64_t> recorded_interpreter{-1};
// One strong reference, kept for the life of the process.
PyObject* cached_module = nullptr;

Expected<void> register_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    return ModuleError::fetch_pending();
  }
  PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
  if (!function) {
    return ModuleError::fetch_pending();
  }
  PyRef name = get_attribute(function.get(), Name::dunder_name);
  if (!name) {
    return ModuleError::fetch_pending();
  }
  PyRef all = get_attribute(module, Name::dunder_all);
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return ModuleError::fetch_pending();
    }
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) {
      return ModuleError::api_failure();
    }
    PyObject* key = interned(Name::dunder_all);
    if (key == nullptr || PyObject_SetAttr(module, key, all.get()) < 0) {
      return ModuleError::fetch_pending();
    }
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    return ModuleError::api_failure();
  }
  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) {
    return ModuleError::fetch_pending();
  }
  return {};
}

Expected<void> run_module_body(PyObject* module) {
  if (auto registered = register_function(module, &auth_definition); !registered) {
    return std::move(registered).error();
  }
  return register_function(module, &run_definition);
}

Expected<PyRef> initialise() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) {
    return ModuleError::fetch_pending();
  }
  std::int64_t expected = -1;
  if (!recorded_interpreter.compare_exchange_strong(expected, current) && expected != current) {
    return ModuleError::deferred(ErrorClass::import_error,
                                 core_message(CoreMessage::no_sub_interpreters, {module_definition.m_name}));
  }
  if (cached_module != nullptr) {
    return PyRef::borrow(cached_module);
  }
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
  if (!module) {
    return ModuleError::fetch_pending();
  }
  if (auto body = run_module_body(module.get()); !body) {
    return std::move(body).error();
  }
  cached_module = PyRef::borrow(module.get()).release();
  return module;
}

}  // namespace

PyObject* initialise_module() noexcept { return run_in_entry_frame(initialise); }

}  // namespace vurda

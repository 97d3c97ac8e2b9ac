/*
 * Builds `_vurda` and puts `auth` and `run` in it. The initialisation runs in the entry frame and
 * hands the static definition, the process-wide cells and the module body to initialise_once. The
 * body registers one function after the other and stops at the first error.
 */
#include "modules/vurda/module.h"

#include "modules/vurda/functions.h"
#include "py/entry_frame.h"
#include "py/interned.h"
#include "py/module_once.h"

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
// CPython reads the text up to the `--` line as the function's `__text_signature__`, which leaves
// its `__doc__` empty. The flags make it pass three arguments, hence the cast.
PyMethodDef run_definition = {
    "run",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "run(prompt, json_events=None, json_result=None)\n--\n\n",
};

// The process-wide cells of the definition.
ModuleOnce once;

PyExpected<void> register_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    return ModuleError::fetch_pending();
  }
  // The module becomes the function's `self`, and the module's name its `__module__`.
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
    // Only a missing `__all__` is made here; another error from the lookup goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return ModuleError::fetch_pending();
    }
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) {
      return ModuleError::api_failure();
    }
    // The new list is stored before the append, so both see one object: `__all__` is ["auth"]
    // after the first registration and ["auth", "run"] after the second.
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

PyExpected<void> run_module_body(PyObject* module) {
  if (auto registered = register_function(module, &auth_definition); !registered) {
    return std::move(registered).error();
  }
  return register_function(module, &run_definition);
}

PyExpected<PyRef> initialise() { return initialise_once(once, module_definition, run_module_body); }

}  // namespace

PyObject* initialise_module() noexcept { return run_in_entry_frame(initialise); }

}  // namespace vurda

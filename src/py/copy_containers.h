// Fresh containers for an object built from JSON.
#pragma once

#include <Python.h>

#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// A new object equal to `object` whose dicts and lists are new ones all the
// way down (the immutable objects inside are shared), so that changing one
// never changes the other.
[[nodiscard]] PyExpected<PyRef> copy_containers(PyObject* object);

}  // namespace vurda

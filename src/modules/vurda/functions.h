// The entry points of `auth` and `run` as the interpreter calls them.
#pragma once

#include <Python.h>

namespace vurda {

// Each returns a new reference, or null with an exception set. `self` is unused.
PyObject* auth_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* run_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace vurda

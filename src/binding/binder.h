// Binding of a call's positional and keyword arguments to parameter slots.
#pragma once

#include <Python.h>

#include <span>

#include "binding/signature.h"
#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// Fills `slots` (one per positional, then one per keyword-only parameter) with
// references of their own to the caller's argument objects: a C caller may
// hand over a keyword dict that Python code run by a conversion changes. An
// empty slot stays empty. `kwargs` may be null. Fails with a TypeError naming
// the function.
[[nodiscard]] PyExpected<void> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                                              std::span<PyRef> slots);

}  // namespace vurda

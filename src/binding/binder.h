// Binding of a call's positional and keyword arguments to parameter slots.
#pragma once

#include <Python.h>

#include <span>

#include "binding/signature.h"
#include "lib/expected.h"

namespace vurda {

// Fills `slots` (one per positional, then one per keyword-only parameter) with
// borrowed references to the caller's argument objects; an empty slot stays
// null. `kwargs` may be null. Fails with a TypeError naming the function.
[[nodiscard]] Expected<void> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                                            std::span<PyObject*> slots);

}  // namespace vurda

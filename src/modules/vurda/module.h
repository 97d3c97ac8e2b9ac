// The module `_vurda`: its definition, body and initialisation.
#pragma once

#include <Python.h>

namespace vurda {

// The work of PyInit__vurda: a new reference to the module, or null with an
// exception set.
[[nodiscard]] PyObject* initialise_module() noexcept;

}  // namespace vurda

// The module `_stream`: its definition, body and initialisation.
#pragma once

#include <Python.h>

namespace vurda {

// The work of PyInit__stream: a new reference to the module, or null with an
// exception set.
[[nodiscard]] PyObject* initialise_stream_module() noexcept;

}  // namespace vurda

// Attribute names interned once and kept for the life of the process.
#pragma once

#include <Python.h>

namespace vurda {

enum class Name { dunder_name, dunder_all, dunder_qualname, dunder_module, dunder_bool, dunder_mro, dunder_dict, dunder_get };

// A borrowed reference to the interned name, or null with an exception set.
[[nodiscard]] PyObject* interned(Name name);

}  // namespace vurda

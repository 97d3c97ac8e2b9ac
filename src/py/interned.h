// Attribute names interned once and kept for the life of the process.
#pragma once

#include <Python.h>

#include <cstdint>

#include "py/py_ref.h"

namespace vurda {

enum class Name : std::uint8_t {
  dunder_name,
  dunder_all,
  dunder_qualname,
  dunder_module,
  dunder_bool,
  dunder_mro,
  dunder_dict,
  dunder_get
};

// A borrowed reference to the interned name, or null with an exception set.
[[nodiscard]] PyObject* interned(Name name);

// getattr(object, name): a new reference, or empty with an exception set.
[[nodiscard]] inline PyRef get_attribute(PyObject* object, Name name) {
  PyObject* key = interned(name);
  return PyRef::steal(key != nullptr ? PyObject_GetAttr(object, key) : nullptr);
}

}  // namespace vurda

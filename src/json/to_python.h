// Conversion of JsonValues to Python objects through the interpreter's json.loads.
#pragma once

#include <span>

#include "json/value.h"
#include "lib/expected.h"

namespace vurda {

// A new reference to the object json.loads makes of the value's compact text.
[[nodiscard]] Expected<PyRef> json_to_py(const JsonValue& value);

// A new reference to the list json.loads makes of the values written as one array.
[[nodiscard]] Expected<PyRef> json_to_py(std::span<const JsonValue> values);

}  // namespace vurda

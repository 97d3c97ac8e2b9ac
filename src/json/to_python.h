// Conversion of JSON to Python objects through the interpreter's json.loads.
#pragma once

#include <string>

#include "json/value.h"
#include "lib/expected.h"

namespace vurda {

// A new reference to the object json.loads makes of the value's compact text.
[[nodiscard]] Expected<PyRef> json_to_py(const JsonValue& value);

// A new reference to the object json.loads makes of `text`, compact text as
// write_json writes it; the text is released as soon as its str exists.
[[nodiscard]] Expected<PyRef> json_text_to_py(std::string text);

}  // namespace vurda

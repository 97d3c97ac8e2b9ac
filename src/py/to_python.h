// Conversion of JSON text to Python objects through the interpreter's json.loads.
#pragma once

#include <string_view>

#include "json/value.h"
#include "py/module_error.h"

namespace vurda {

// The str of `text`, compact JSON text as the writers write it.
[[nodiscard]] PyExpected<PyRef> json_str(std::string_view text);

// A new reference to the object json.loads makes of `str`; the str is
// released once loads has it, so that the caller may drop the text first.
[[nodiscard]] PyExpected<PyRef> json_loads(PyRef str);

// json_loads of the json_str of `text`.
[[nodiscard]] PyExpected<PyRef> json_text_to_py(std::string_view text);

// The same for the value's compact text. The tests and fuzz targets hold the
// text path against this one, made from the value tree.
[[nodiscard]] PyExpected<PyRef> json_to_py(const JsonValue& value);

}  // namespace vurda

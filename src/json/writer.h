// Writing JsonValues as compact JSON text.
#pragma once

#include <span>
#include <string>

#include "json/value.h"

namespace vurda {

// Appends the value's text to `out`: no whitespace outside strings, members in
// key order, every double with "." or an exponent so that it reads back as one.
void write_json(const JsonValue& value, std::string& out);

// Appends the values as the text of one array.
void write_json(std::span<const JsonValue> values, std::string& out);

}  // namespace vurda

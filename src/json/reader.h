// Reading one JSON text into a JsonValue, with exact error messages and positions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/handler.h"
#include "json/value.h"

namespace vurda {

// Why a text is not one JSON value. The line counts from 1, the column is the
// number of bytes before the error's position on its line.
struct JsonError {
  const char* message;  // a fixed text with static lifetime
  std::uint64_t line;
  std::uint64_t column;

  // The message, " at line ", the line, " column ", the column.
  [[nodiscard]] std::string text() const;
};

// The value read from a text, or why there is none.
class [[nodiscard]] JsonParseResult {
 public:
  explicit JsonParseResult(JsonValue value) noexcept : value_(std::move(value)) {}
  explicit JsonParseResult(JsonError error) noexcept : error_(error) {}

  [[nodiscard]] bool has_value() const noexcept { return error_.message == nullptr; }
  [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }

  // These require has_value().
  [[nodiscard]] JsonValue& value() & noexcept { return value_; }
  [[nodiscard]] const JsonValue& value() const& noexcept { return value_; }
  [[nodiscard]] JsonValue&& value() && noexcept { return std::move(value_); }

  // This requires !has_value().
  [[nodiscard]] const JsonError& error() const noexcept { return error_; }

 private:
  JsonValue value_;
  JsonError error_{nullptr, 0, 0};
};

// Reads `text`, which must be valid UTF-8, in place in one forward pass,
// handing each part to `handler`; the whole text must be one value, with
// optional whitespace around it. Nothing when it is, else why not.
[[nodiscard]] std::optional<JsonError> read_json(std::string_view text, JsonHandler& handler);

// The value of one text, read by read_json.
[[nodiscard]] JsonParseResult parse_json(std::string_view text);

}  // namespace vurda

#include "agent/event_stream.h"

#include <cstring>
#include <string>

#include "json/reader.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

std::string decoder_error_text(const Utf8Error& error) {
  if (!error.invalid_length) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.index);
  }
  return "invalid utf-8 sequence of " + std::to_string(*error.invalid_length) + " bytes from index " +
         std::to_string(error.index);
}

// A top-level object whose "type" is the string "turn.result".
bool is_result_event(const JsonValue& value) {
  const JsonValue* type = json_member(value, "type");
  return type != nullptr && type->kind() == JsonKind::string && type->as_string() == "turn.result";
}

// Calls `visit` with each line: split at "\n", a "\r" before it dropped, no
// empty line after a final "\n".
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const void* found = std::memchr(text.data(), '\n', text.size());
    if (found == nullptr) {
      visit(text);
      return;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    visit(line);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Expected<EventStream> read_event_stream(std::string_view output, bool events_wanted) {
  if (const std::optional<Utf8Error> error = find_utf8_error(output)) {
    return ModuleError::deferred(ErrorClass::runtime_error, "invalid UTF-8 output: " + decoder_error_text(*error));
  }
  EventStream stream;
  for_each_line(output, [&](std::string_view line) {
    JsonParseResult parsed = parse_json(line);
    if (!parsed) {
      return;
    }
    if (is_result_event(parsed.value())) {
      if (const JsonValue* result = json_member(parsed.value(), "result")) {
        stream.result = *result;
      }
    }
    if (events_wanted) {
      stream.events.push_back(std::move(parsed).value());
    }
  });
  if (!stream.result) {
    return ModuleError::deferred(ErrorClass::runtime_error, "codex output missing turn.result payload");
  }
  return stream;
}

}  // namespace vurda

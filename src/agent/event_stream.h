// Reading the agent's standard output as a stream of JSON events.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "lib/expected.h"

namespace vurda {

struct EventStream {
  std::optional<JsonValue> result;  // the "result" of the last result event that has one
  std::vector<JsonValue> events;    // every line that parsed, when events are wanted
};

// Validates the whole output as UTF-8, then reads it line by line; lines that
// do not parse are skipped. Fails with a RuntimeError for invalid UTF-8 or a
// missing result.
[[nodiscard]] Expected<EventStream> read_event_stream(std::string_view output, bool events_wanted);

}  // namespace vurda

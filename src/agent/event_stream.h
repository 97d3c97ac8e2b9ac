// Reading the agent's standard output as a stream of JSON events.
#pragma once

#include <string>
#include <string_view>

#include "lib/expected.h"

namespace vurda {

// What the stream yields, as compact JSON text ready for json.loads: each value
// is written once, as its line is read, and its parsed form released at once.
struct EventStream {
  std::string result_text;  // the "result" of the last result event that has one
  // When events are wanted, the array of every line that parsed; else empty.
  std::string events_text;
};

// Validates the whole output as UTF-8, then reads it line by line; lines that
// do not parse are skipped. Fails with a RuntimeError for invalid UTF-8 or a
// missing result.
[[nodiscard]] Expected<EventStream> read_event_stream(std::string_view output, bool events_wanted);

}  // namespace vurda

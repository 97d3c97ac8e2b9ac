#include "agent/event_tapes.h"

#include "json/reader.h"

namespace vurda {

void EventTapes::receive(std::string_view bytes, JsonTape& tape) {
  lines_.receive_proving(bytes, [&](std::string_view line) { return take_line(line, tape); });
}

void EventTapes::finish(JsonTape& tape) {
  lines_.finish_proving([&](std::string_view line) { return take_line(line, tape); });
}

// True when the line went onto the tape (and so is UTF-8); false when it is
// skipped or not UTF-8, which the line splitter then decides.
bool EventTapes::take_line(std::string_view line, JsonTape& tape) {
  writer_.begin_text(tape);
  const bool read = !read_json(line, writer_).has_value();
  return writer_.end_text(read);
}

}  // namespace vurda

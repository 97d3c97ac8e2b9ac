#include "output/event_tapes.h"

#include <algorithm>

#include "json/reader.h"

namespace vurda {

// Runs `read` on the line cutter, recording on `tape`, which is marked when
// the first bad byte turns up meanwhile.
template <class Read>
void EventTapes::record(EventTape& tape, Read&& read) {
  tape.writer = writer_id_;
  const bool was_invalid = lines_.invalid_utf8().has_value();
  read([&](std::string_view line) { return take_line(line, tape.tape); });
  if (!was_invalid && lines_.invalid_utf8()) {
    tape.invalid_utf8 = lines_.invalid_utf8();
  }
}

void EventTapes::receive(std::string_view bytes, EventTape& tape) {
  record(tape, [&](auto visit) { lines_.receive_proving(bytes, visit); });
}

void EventTapes::finish(EventTape& tape) {
  record(tape, [&](auto visit) { lines_.finish_proving(visit); });
}

void EventTapes::receive_lines(std::size_t offset, std::string_view bytes, EventTape& tape) {
  record(tape, [&](auto visit) { lines_.receive_lines_proving(offset, bytes, visit); });
}

// True when the line went onto the tape (and so is UTF-8); false when it is
// skipped or not UTF-8, which the line splitter then decides.
bool EventTapes::take_line(std::string_view line, JsonTape& tape) {
  // A line's strings seldom take more bytes than the line: room for them at
  // once, so that those of a huge line are not copied while they grow. At
  // least doubled, as not every library's reserve grows geometrically.
  if (const std::size_t needed = tape.bytes.size() + line.size(); tape.bytes.capacity() < needed) {
    tape.bytes.reserve(std::max(needed, 2 * tape.bytes.capacity()));
  }
  writer_.begin_text(tape);
  const bool read = !read_json(line, writer_).has_value();
  return writer_.end_text(read);
}

}  // namespace vurda

#include "output/event_tapes.h"

#include <algorithm>

#include "json/reader.h"

namespace vurda {

namespace {

// Pieces from this size on take room for their words at once, as for their
// bytes: while a huge text's words grow by doubling, the old room and its copy
// would be resident together.
constexpr std::size_t large_piece = std::size_t{1} << 20;

// Room for what `size` bytes of lines record: their strings never take more
// bytes than the lines, and of large pieces, the words seldom more than one
// for every two bytes (an array of digits). Taken once for the whole piece,
// so that no line after a huge one copies it.
void make_room(JsonTape& tape, std::size_t size) {
  if (const std::size_t needed = tape.bytes.size() + size; tape.bytes.capacity() < needed) {
    tape.bytes.reserve(needed);
  }
  if (size >= large_piece) {
    if (const std::size_t needed = tape.words.size() + size / 2 + 64; tape.words.capacity() < needed) {
      tape.words.reserve(needed);
    }
  }
}

}  // namespace

// Runs `read` on the line cutter, recording on `tape`, which is marked when
// the first bad byte turns up meanwhile; `size` bytes of lines at most.
template <class Read>
void EventTapes::record(EventTape& tape, std::size_t size, Read&& read) {
  tape.writer = writer_id_;
  make_room(tape.tape, size);
  const bool was_invalid = lines_.invalid_utf8().has_value();
  read([&](std::string_view line) { return take_line(line, tape); });
  if (!was_invalid && lines_.invalid_utf8()) {
    tape.invalid_utf8 = lines_.invalid_utf8();
  }
}

void EventTapes::receive(std::string_view bytes, EventTape& tape) {
  // Room for the lines this piece ends alone: a piece inside a huge line ends
  // none, and room taken at each of those would grow with the line.
  const std::size_t last_end = bytes.rfind('\n');
  const std::size_t ended = last_end == std::string_view::npos ? 0 : lines_.open_line().size() + last_end + 1;
  record(tape, ended, [&](auto visit) { lines_.receive_proving(bytes, visit); });
}

void EventTapes::finish(EventTape& tape) {
  record(tape, lines_.open_line().size(), [&](auto visit) { lines_.finish_proving(visit); });
}

void EventTapes::receive_lines(std::size_t offset, std::string_view bytes, EventTape& tape) {
  record(tape, bytes.size(), [&](auto visit) { lines_.receive_lines_proving(offset, bytes, visit); });
}

// True when the line went onto the tape (and so is UTF-8); false when it is
// skipped or not UTF-8, which the line splitter then decides.
bool EventTapes::take_line(std::string_view line, EventTape& tape) {
  writer_.begin_text(tape.tape);
  const bool read = !read_json(line, writer_).has_value();
  if (!read) {
    // Were it not UTF-8, the run would fail for that, and this would count for nothing.
    tape.skipped.add_line(line);
  }
  return writer_.end_text(read);
}

}  // namespace vurda

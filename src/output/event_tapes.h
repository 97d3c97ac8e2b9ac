// The agent's output recorded line by line for the builder of its events,
// without the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/tape.h"
#include "lib/kept_room.h"
#include "output/output_lines.h"
#include "output/skipped_lines.h"

namespace vurda {

// At most this many EventTapes record one output, each naming keys by slots of its own.
inline constexpr std::size_t most_tape_writers = 3;

// The lines of one piece of output, recorded.
struct EventTape {
  JsonTape tape;
  // Which EventTapes wrote it: each names recurring keys by slots of its own.
  std::uint8_t writer = 0;
  // Found on this piece: the output's first bad byte. The tape holds the
  // lines before it, and nothing after it counts, whoever recorded it.
  std::optional<std::string> invalid_utf8;
  // The last of its lines that did not read as JSON.
  SkippedLines skipped;

  void clear() noexcept {
    tape.clear();
    invalid_utf8.reset();
    skipped.clear();
  }
  // Emptied for the next use, a large room handed back to the allocator.
  void clear_for_reuse() noexcept {
    release_if_large(tape.words);
    release_if_large(tape.bytes);
    clear();
  }
  // The bytes it holds room for.
  [[nodiscard]] std::size_t room() const noexcept {
    return tape.words.capacity() * sizeof(std::uint64_t) + tape.bytes.capacity();
  }
  // The bytes it fills, which the room taken at once for a large piece may
  // far exceed.
  [[nodiscard]] std::size_t used() const noexcept {
    return tape.words.size() * sizeof(std::uint64_t) + tape.bytes.size();
  }
};

// Takes the output piece by piece; each line that reads as JSON goes onto a
// tape, from which EventObjects makes the object run would put in its list.
// Lines are cut, checked and skipped as run's are.
class EventTapes {
 public:
  explicit EventTapes(std::uint8_t writer = 0) noexcept : writer_id_(writer) {}

  // Records every line these bytes complete on `tape`.
  void receive(std::string_view bytes, EventTape& tape);
  // Once the output has ended: its last line, if no "\n" ended it.
  void finish(EventTape& tape);
  // Records whole lines that start `offset` bytes into the output, cut by
  // another cutter (see OutputLines::receive_lines_proving).
  void receive_lines(std::size_t offset, std::string_view bytes, EventTape& tape);

  // The open line, for another cutter to take over (see OutputLines).
  [[nodiscard]] std::size_t open_line_offset() const noexcept { return lines_.open_line_offset(); }
  [[nodiscard]] std::string_view open_line() const noexcept { return lines_.open_line(); }
  void drop_open_line() noexcept { lines_.drop_open_line(); }

  // The decoder error text of the output's first bad byte among the lines seen here, once found.
  [[nodiscard]] const std::optional<std::string>& invalid_utf8() const noexcept { return lines_.invalid_utf8(); }

 private:
  bool take_line(std::string_view line, EventTape& tape);
  template <class Read>
  void record(EventTape& tape, std::size_t size, Read&& read);

  OutputLines lines_;
  TapeWriter writer_;
  std::uint8_t writer_id_;
};

}  // namespace vurda

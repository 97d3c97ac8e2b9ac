// The agent's output cut into runs of whole lines, for readers on other threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/mapped_room.h"

namespace vurda {

// Whole lines of the output, the last ending in "\n" or being the output's
// last, from `offset` bytes into it.
struct LineRun {
  MappedText bytes;
  std::size_t offset = 0;
  // The bytes it and its tape are counted for while it waits or is recorded.
  std::size_t charged = 0;
};

// Cuts the output, however it is cut into pieces, into one run for each
// piece that completes a line: the open line before it and the piece up to
// its last "\n". Only whole lines cross to another thread.
class LineRuns {
 public:
  // Going on from a cutter that held `open_line`, which starts `offset` bytes into the output.
  LineRuns(std::size_t offset, MappedText open_line) noexcept
      : open_line_(std::move(open_line)), open_line_offset_(offset) {}

  // The run these bytes complete, if they complete a line.
  [[nodiscard]] std::optional<LineRun> cut(std::string_view bytes) {
    const std::size_t last = bytes.rfind('\n');
    if (last == std::string_view::npos) {
      open_line_.append(bytes);
      return std::nullopt;
    }
    // The open line becomes the run's start, not a copy of it: a huge line
    // is held once, and its room leaves with the run.
    LineRun run{std::exchange(open_line_, MappedText(bytes.substr(last + 1))), open_line_offset_, 0};
    run.bytes.append(bytes.substr(0, last + 1));
    open_line_offset_ += run.bytes.size();
    return run;
  }

  // Once the output has ended: its last line, if no "\n" ended it.
  [[nodiscard]] std::optional<LineRun> finish() {
    if (open_line_.empty()) {
      return std::nullopt;
    }
    return LineRun{std::exchange(open_line_, MappedText()), open_line_offset_, 0};
  }

  // The open line, given back.
  [[nodiscard]] MappedText take_open_line() noexcept { return std::exchange(open_line_, MappedText()); }

 private:
  MappedText open_line_;  // the bytes since the last "\n"
  std::size_t open_line_offset_;
};

}  // namespace vurda

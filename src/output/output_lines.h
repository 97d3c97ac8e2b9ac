// The agent's standard output cut into lines as it arrives, checked as UTF-8.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/kept_room.h"
#include "lib/mapped_room.h"
#include "lib/utf8.h"

namespace vurda {

// The decoder error text of a bad sequence that starts `offset` bytes into the output.
[[nodiscard]] std::string decoder_error_text(const Utf8Error& error, std::size_t offset);

// Cuts the output into lines however it is cut into pieces: a line ends at
// "\n", a "\r" before it dropped, and the text after the last "\n" is one
// more line when not empty. Each line is checked as UTF-8 before it is
// handed over, so the first bad byte is found at the offset a check of the
// whole output would report ("\n" is never part of a sequence), and no line
// from it on is handed over. Only the open line is copied.
class OutputLines {
 public:
  // Hands `visit` each line that these bytes complete, in order.
  template <class Visit>
  void receive(std::string_view bytes, Visit&& visit) {
    take<false>(bytes, visit);
  }

  // Once the output has ended: its last line, if no "\n" ended it.
  template <class Visit>
  void finish(Visit&& visit) {
    read_lines<false>(open_line_, visit);
    MappedText().swap(open_line_);
  }

  // As receive() and finish(), for a `visit` that proves lines UTF-8 itself:
  // it returns true when it took the line and found it UTF-8 on the way, and
  // false, having kept nothing of it, when it did not take it; only those
  // lines are checked here. Reading JSON into str objects proves a line: no
  // byte outside a string can be anything but ASCII in a line that reads,
  // and the interpreter's decoder checks every string by the same table.
  template <class Visit>
  void receive_proving(std::string_view bytes, Visit&& visit) {
    take<true>(bytes, visit);
  }
  template <class Visit>
  void finish_proving(Visit&& visit) {
    read_lines<true>(open_line_, visit);
    MappedText().swap(open_line_);
  }

  // As receive_proving() for `bytes` that hold whole lines only, the last
  // ending in "\n" or being the output's last, from `offset` bytes into the
  // output on: another cutter cut them. Requires no open line here.
  template <class Visit>
  void receive_lines_proving(std::size_t offset, std::string_view bytes, Visit&& visit) {
    checked_ = offset;
    read_lines<true>(bytes, visit);
  }

  // The open line, which another cutter takes over, and how far into the
  // output it starts; requires that no bad byte was found.
  [[nodiscard]] std::size_t open_line_offset() const noexcept { return checked_; }
  [[nodiscard]] std::string_view open_line() const noexcept { return open_line_; }
  void drop_open_line() noexcept { MappedText().swap(open_line_); }

  // The decoder error text of the output's first bad byte, once it is found.
  [[nodiscard]] const std::optional<std::string>& invalid_utf8() const noexcept { return invalid_utf8_; }

 private:
  template <bool Proving, class Visit>
  void take(std::string_view bytes, Visit& visit) {
    if (invalid_utf8_) {
      return;
    }
    if (!open_line_.empty()) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (found == nullptr) {
        open_line_.append(bytes);
        return;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      open_line_.append(bytes.substr(0, end + 1));
      read_lines<Proving>(open_line_, visit);
      release_if_large(open_line_);
      bytes.remove_prefix(end + 1);
    }
    const std::size_t last = bytes.rfind('\n');
    if (last == std::string_view::npos) {
      open_line_.assign(bytes);
      return;
    }
    read_lines<Proving>(bytes.substr(0, last + 1), visit);
    if (!invalid_utf8_) {
      open_line_.assign(bytes.substr(last + 1));
    }
  }

  // `text` ends in "\n", or is the output's last line.
  template <bool Proving, class Visit>
  void read_lines(std::string_view text, Visit& visit) {
    while (!invalid_utf8_ && !text.empty()) {
      const void* found = std::memchr(text.data(), '\n', text.size());
      const std::size_t size =
          found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
      const std::string_view segment = text.substr(0, size);
      std::string_view line = segment;
      if (found != nullptr) {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') {
          line.remove_suffix(1);
        }
      }
      text.remove_prefix(size);
      if constexpr (Proving) {
        if (visit(line)) {
          checked_ += size;
          continue;
        }
      }
      if (const std::optional<Utf8Error> error = find_utf8_error(segment)) {
        invalid_utf8_ = decoder_error_text(*error, checked_);
        MappedText().swap(open_line_);
        return;
      }
      checked_ += size;
      if constexpr (!Proving) {
        visit(line);
      }
    }
  }

  // The bytes since the last "\n"; a huge one, freed once it ends, goes
  // straight back to the system (see MappedRoom).
  MappedText open_line_;
  std::size_t checked_ = 0;                  // bytes of the output found to be UTF-8
  std::optional<std::string> invalid_utf8_;  // the failure, from the first bad byte on
};

}  // namespace vurda

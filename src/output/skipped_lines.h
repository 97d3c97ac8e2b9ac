// The last lines of the output that did not read as JSON, kept to show why a
// run gave no result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vurda {

// The bytes of the skipped lines kept, at most: the end of a traceback or of
// a message says why, and a few KiB stay small beside the events.
inline constexpr std::size_t skipped_lines_kept = 4096;

// The last skipped_lines_kept bytes of the lines added, each ended by "\n";
// lines of JSON whitespace only say nothing and are left out.
class SkippedLines {
 public:
  void add_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return;
    }
    if (line.size() >= skipped_lines_kept) {
      line.remove_prefix(line.size() - (skipped_lines_kept - 1));
    }
    bytes_.append(line).push_back('\n');
    trim();
  }
  // The lines kept by another, which came after these.
  void add(const SkippedLines& later) {
    bytes_.append(later.bytes_);
    trim();
  }

  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
  void clear() noexcept { bytes_.clear(); }

 private:
  void trim() {
    if (bytes_.size() > skipped_lines_kept) {
      bytes_.erase(0, bytes_.size() - skipped_lines_kept);
    }
  }

  std::string bytes_;
};

}  // namespace vurda

// The last bytes an agent wrote on its standard error, read without blocking.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cassette/writer.h"
#include "lib/descriptor.h"

namespace vurda {

// What one drain() found.
struct DrainOutcome {
  bool end = false;      // end of file: no writer is left, the descriptor is closed
  int error_number = 0;  // a failed read, other than an interruption; the descriptor is closed
};

// Owns the read end of the agent's error pipe (non-blocking) and keeps the
// last `capacity` bytes read from it: an agent that writes more than that
// loses its oldest bytes, never its newest, and never waits for its reader.
class ErrorTail {
 public:
  // 64 KiB: a few hundred lines of a traceback or a log, well beyond what
  // explains a failure, and small enough to keep for each of many agents.
  static constexpr std::size_t default_capacity = std::size_t{1} << 16;

  explicit ErrorTail(Descriptor read_end, std::size_t capacity = default_capacity);

  // The descriptor to watch for reading; -1 once drained to its end.
  [[nodiscard]] int descriptor() const noexcept { return read_end_.get(); }

  // The most one drain() reads: an agent that writes its standard error
  // without pause (`yes >&2`) may keep the pipe readable for ever, and the
  // caller has its output to read too.
  static constexpr std::size_t most_per_drain = std::size_t{1} << 18;

  // Reads whatever waits, without blocking, up to end of file, until nothing
  // more is there, or most_per_drain bytes. Call it whenever descriptor() is
  // readable, and once more after the agent has ended.
  DrainOutcome drain() noexcept;
  // Lets go of the pipe, keeping the bytes: after the last drain, once the
  // agent has ended, since a grandchild may hold its write end for ever.
  void close() noexcept { read_end_.reset(); }

  // Every byte read from now on is copied into `cassette` too.
  void record_to(std::shared_ptr<CassetteWriter> cassette) noexcept { record_ = std::move(cassette); }

  // The bytes kept, oldest first.
  [[nodiscard]] std::string bytes() const;
  // How many bytes the agent wrote in all, kept or not.
  [[nodiscard]] std::size_t total() const noexcept { return total_; }

 private:
  void keep(const char* data, std::size_t count) noexcept;

  Descriptor read_end_;
  std::size_t capacity_;
  std::vector<char> ring_;  // the kept bytes, the oldest at `start_` once it is full
  std::size_t start_ = 0;
  std::size_t total_ = 0;
  std::shared_ptr<CassetteWriter> record_;
};

}  // namespace vurda

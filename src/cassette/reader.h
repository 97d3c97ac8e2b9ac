// A cassette read back: its interactions, each complete or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expected.h"

namespace vurda {

// Bytes the agent wrote, on its standard output or its standard error.
struct CassettePiece {
  enum class Channel : std::uint8_t { standard_output, standard_error };
  Channel channel = Channel::standard_output;
  double seconds = 0;  // since the interaction began
  std::size_t line = 0;
  // The bytes; or, for a record in the writer's own layout, its line, read
  // only when the piece is played (piece_bytes), so that a replay writes its
  // first piece before it has read its last.
  std::string bytes;
  std::string_view record;
};

// The bytes of a piece; fails when its record cannot be read.
[[nodiscard]] Expected<std::string> piece_bytes(const CassettePiece& piece, const std::string& name);

// How the agent ended.
struct CassetteEnd {
  double seconds = 0;
  int exit_code = 0;     // when signal is 0
  int signal = 0;        // the signal that ended it, or 0
  bool stopped = false;  // the host was stopping it: a replay waits to be stopped too
};

struct Interaction {
  std::size_t number = 0;  // from 1, in the cassette's order
  std::size_t line = 0;    // of its first record
  std::vector<std::string> arguments;
  std::vector<CassettePiece> pieces;
  std::optional<CassetteEnd> end;  // none: incomplete (the recording host died)

  [[nodiscard]] bool complete() const noexcept { return end.has_value(); }
};

// Every interaction of a cassette in its order, whose pieces may point into
// `text`. A last line without its "\n" is a record the host did not finish
// writing, and is left out. Fails with the line and why when a record cannot
// be read (a piece's own record: when piece_bytes() reads it).
[[nodiscard]] Expected<std::vector<Interaction>> parse_cassette(std::string_view text, const std::string& name);

// A cassette's text, mapped from its file, and its interactions, which point into it.
class Cassette {
 public:
  Cassette() = default;
  Cassette(Cassette&& other) noexcept;
  Cassette& operator=(Cassette&& other) noexcept;
  Cassette(const Cassette&) = delete;
  Cassette& operator=(const Cassette&) = delete;
  ~Cassette();

  std::vector<Interaction> interactions;

 private:
  friend Expected<Cassette> read_cassette(const std::string& path);
  void* mapped_ = nullptr;
  std::size_t size_ = 0;
};
[[nodiscard]] Expected<Cassette> read_cassette(const std::string& path);

}  // namespace vurda

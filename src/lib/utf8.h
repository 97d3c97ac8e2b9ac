// UTF-8 validation with the first error's position, and lossy decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vurda {

struct Utf8Error {
  std::size_t index;  // offset of the first byte of the bad sequence
  // Bytes that make up the bad sequence (1 to 3); empty when the text ends
  // inside an otherwise well-formed sequence.
  std::optional<std::size_t> invalid_length;
};

[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept { return !find_utf8_error(bytes); }

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace vurda

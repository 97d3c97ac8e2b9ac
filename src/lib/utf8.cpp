#include "lib/utf8.h"

#include <cstdint>
#include <cstring>

namespace vurda {
namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Ranges a following byte must fall in, by first byte (the well-formed table of Unicode).
struct Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

constexpr Lead lead_of(unsigned char byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Checks the sequence that starts at `at` (a non-ASCII byte). Returns its length,
// or the error found in it.
struct Step {
  std::size_t length;
  std::optional<Utf8Error> error;
};

Step check_sequence(std::string_view bytes, std::size_t at) noexcept {
  const auto first = static_cast<unsigned char>(bytes[at]);
  const Lead lead = lead_of(first);
  if (lead.length == 0) {
    return {0, Utf8Error{at, 1}};
  }
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (at + k >= bytes.size()) {
      return {0, Utf8Error{at, std::nullopt}};
    }
    const auto byte = static_cast<unsigned char>(bytes[at + k]);
    const unsigned char low = k == 1 ? lead.second_low : 0x80;
    const unsigned char high = k == 1 ? lead.second_high : 0xBF;
    if (byte < low || byte > high) {
      return {0, Utf8Error{at, k}};
    }
  }
  return {lead.length, std::nullopt};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    // ASCII runs, eight bytes at a time.
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & high_bits) != 0) {
        break;
      }
      at += 8;
    }
    // At most seven more ASCII bytes, unless fewer than eight were left.
    while (at < size && static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
    }
    if (at == size) {
      break;
    }
    const Step step = check_sequence(bytes, at);
    if (step.error) {
      return step.error;
    }
    at += step.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::optional<Utf8Error> error = find_utf8_error(bytes);
    if (!error) {
      text.append(bytes);
      break;
    }
    text.append(bytes.substr(0, error->index));
    text.append(replacement);
    if (!error->invalid_length) {
      break;
    }
    bytes.remove_prefix(error->index + *error->invalid_length);
  }
  return text;
}

}  // namespace vurda

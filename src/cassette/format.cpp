/*
 * Builds the text of a cassette: its header line, JSON strings, members that hold raw bytes, and
 * times, along with the base64 that carries bytes which are not UTF-8. append_bytes_member chooses
 * between the two forms of a member and calls append_json_string or base64_encode for its value.
 * The append functions add to the end of the caller's string and keep no state between calls.
 * base64_decode undoes base64_encode and refuses text that is not well formed.
 */
#include "cassette/format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/value.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

constexpr std::string_view base64_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The escape of a byte a JSON string cannot hold as it is, written at `at`; its end.
char* write_escape(char byte, char* at) noexcept {
  *at++ = '\\';
  switch (byte) {
    case '"':
    case '\\':
      *at++ = byte;
      return at;
    case '\n':
      *at++ = 'n';
      return at;
    case '\r':
      *at++ = 'r';
      return at;
    case '\t':
      *at++ = 't';
      return at;
    default: {
      constexpr std::string_view hex = "0123456789abcdef";
      const auto code = static_cast<unsigned char>(byte);
      *at++ = 'u';
      *at++ = '0';
      *at++ = '0';
      *at++ = hex[code >> 4U];
      *at++ = hex[code & 0xFU];
      return at;
    }
  }
}

}  // namespace

std::string cassette_header() { return "{\"vurda_cassette\":" + std::to_string(cassette_version) + "}\n"; }

void append_json_string(std::string& out, std::string_view text) {
  // Written through a pointer into room made ahead: escapes are frequent in
  // JSON text (every quote), and an append for each would cost more than the
  // scan. The room grows when escapes fill it, at most 6 bytes for 1.
  std::size_t used = out.size();
  // Room for the text, a quarter more for escapes, and a little for the quotes; from here on
  // `used` is the real length and out.size() the room.
  out.resize(used + text.size() + text.size() / 4 + 16);
  out[used++] = '"';
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time, each block stored whole before its first
  // special byte is known: one turn of the loop for each escape, without a
  // call or a copy of its own.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The unsigned minimum with 0x1F equals the byte itself just for 0x00 to 0x1F. A signed
  // comparison would also flag the bytes of UTF-8 sequences from 0x80 up, as negative numbers.
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - cursor >= 16) {
    // One turn writes at most 21 bytes that count: 15 plain ones and an escape of 6. The resize
    // may move the string, so pointers into it are taken anew after it.
    if (out.size() - used < 32) {
      const auto left = static_cast<std::size_t>(end - cursor);
      out.resize(used + left + left / 4 + 32);
    }
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk));
    const auto flags = static_cast<unsigned>(_mm_movemask_epi8(special));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + used), chunk);
    if (flags == 0) {
      used += 16;
      cursor += 16;
      continue;
    }
    const auto run = static_cast<std::size_t>(std::countr_zero(flags));
    // The escape overwrites the special byte and what was stored after it. With a quote as the
    // third byte, run is 2: two plain bytes and a two-byte escape move `used` by 4, and the cursor
    // moves by 3.
    used = static_cast<std::size_t>(write_escape(cursor[run], out.data() + used + run) - out.data());
    cursor += run + 1;
  }
#endif
  // Takes the last bytes, fewer than 16 after the block loop, or the whole text where SSE2 is
  // missing.
  while (cursor != end) {
    const char* special = find_json_string_special(cursor, end);
    const auto run = static_cast<std::size_t>(special - cursor);
    const auto left = static_cast<std::size_t>(end - special);
    if (out.size() - used < run + 8) {
      out.resize(used + run + left + left / 4 + 16);
    }
    std::memcpy(out.data() + used, cursor, run);
    used += run;
    if (special == end) {
      break;
    }
    used = static_cast<std::size_t>(write_escape(*special, out.data() + used) - out.data());
    cursor = special + 1;
  }
  // Cuts off the unused room, which would otherwise stay in the string ahead of the closing quote.
  out.resize(used);
  out += '"';
}

void append_bytes_member(std::string& out, std::string_view name, std::string_view bytes, std::optional<bool> text) {
  out += '"';
  out += name;
  // A wrong `text` of true would put invalid UTF-8 into the line. `name` is written without
  // escaping, so it must need none.
  if (text.has_value() ? *text : is_valid_utf8(bytes)) {
    out += "\":";
    append_json_string(out, bytes);
    return;
  }
  out += "_base64\":\"";
  out += base64_encode(bytes);
  out += '"';
}

void append_seconds(std::string& out, double seconds) {
  // In whole microseconds, by integer digits: printf's decimal point would
  // follow the host's locale (a comma under some), which JSON does not read.
  constexpr std::uint64_t per_second = 1'000'000;
  // Rounded to the nearest microsecond, with negative times written as zero. 1.5 becomes 1500000
  // and is written as 1.500000.
  const auto micros = static_cast<std::uint64_t>(std::llround(seconds < 0 ? 0.0 : seconds * 1e6));
  std::array<char, 32> text{};
  char* at = std::to_chars(text.data(), text.data() + text.size(), micros / per_second).ptr;
  *at++ = '.';
  const std::uint64_t fraction = micros % per_second;
  // Goes from the highest digit down, so leading zeros are kept: a fraction of 125 gives 000125.
  for (std::uint64_t digit = per_second / 10; digit > 0; digit /= 10) {
    *at++ = static_cast<char>('0' + fraction / digit % 10);
  }
  out.append(text.data(), at);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 16U) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8U) |
                                std::uint32_t{static_cast<unsigned char>(bytes[at + 2])};
    out += base64_digits[(group >> 18U) & 63U];
    out += base64_digits[(group >> 12U) & 63U];
    out += base64_digits[(group >> 6U) & 63U];
    out += base64_digits[group & 63U];
  }
  // One or two bytes are left over. The single byte "M" (0x4D) gives the digits 19 and 16 and two
  // pads: "TQ==".
  if (const std::size_t left = bytes.size() - at; left > 0) {
    std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[at])} << 16U;
    if (left == 2) {
      group |= std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8U;
    }
    out += base64_digits[(group >> 18U) & 63U];
    out += base64_digits[(group >> 12U) & 63U];
    out += left == 2 ? base64_digits[(group >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char digit = text[at + i];
      std::uint32_t value = 0;
      // Padding counts just in the last two places of the last group; elsewhere "=" is looked up
      // as a digit, is not found, and fails the decoding.
      if (digit == '=' && at + 4 == text.size() && i >= 2) {
        ++padding;
      } else {
        const std::size_t found = base64_digits.find(digit);
        // A digit after padding is refused, as in "TQ=A".
        if (found == std::string_view::npos || padding > 0) {
          return std::nullopt;
        }
        value = static_cast<std::uint32_t>(found);
      }
      // A pad shifts in six zero bits, so the bytes stand at the same places in a short group as
      // in a full one.
      group = (group << 6U) | value;
    }
    out += static_cast<char>((group >> 16U) & 0xFFU);
    // Two pads leave one byte and one pad leaves two, so "TQ==" gives "M" alone.
    if (padding < 2) {
      out += static_cast<char>((group >> 8U) & 0xFFU);
    }
    if (padding < 1) {
      out += static_cast<char>(group & 0xFFU);
    }
  }
  return out;
}

}  // namespace vurda

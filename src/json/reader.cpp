#include "json/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace vurda {

namespace {

constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_list = "EOF while parsing a list";
constexpr const char* eof_object = "EOF while parsing an object";
constexpr const char* eof_string = "EOF while parsing a string";
constexpr const char* expected_colon = "expected `:`";
constexpr const char* expected_list_separator = "expected `,` or `]`";
constexpr const char* expected_object_separator = "expected `,` or `}`";
constexpr const char* expected_ident = "expected ident";
constexpr const char* expected_value = "expected value";
constexpr const char* invalid_escape = "invalid escape";
constexpr const char* invalid_number = "invalid number";
constexpr const char* number_out_of_range = "number out of range";
constexpr const char* control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* key_must_be_string = "key must be a string";
constexpr const char* lone_surrogate = "lone leading surrogate in hex escape";
constexpr const char* trailing_comma = "trailing comma";
constexpr const char* trailing_characters = "trailing characters";
constexpr const char* unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr const char* recursion_limit_exceeded = "recursion limit exceeded";

// Opening the array or object that brings this to zero is an error, so at most 127 are open.
constexpr int initial_nesting_budget = 128;

// Room taken at the first array or object so that typical values grow the pending stacks rarely.
constexpr std::size_t initial_pending_capacity = 32;

constexpr int max_decimal_exponent = 308;

// The doubles nearest to 1e0 ... 1e308; the compiler rounds each literal correctly.
constexpr std::array<double, max_decimal_exponent + 1> powers_of_ten = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
    1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,
    1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,
    1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,
    1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,
    1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308,
};

constexpr std::uint64_t ones = 0x0101010101010101U;
constexpr std::uint64_t high_bits = 0x8080808080808080U;

constexpr std::uint64_t max_uint64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t max_int32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min_int32 = std::numeric_limits<std::int32_t>::min();

bool is_whitespace(char byte) noexcept { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

bool is_digit(char byte) noexcept { return byte >= '0' && byte <= '9'; }

unsigned digit_value(char byte) noexcept { return static_cast<unsigned>(byte - '0'); }

// The value of a hex digit, or 16 for any other byte.
unsigned hex_digit_value(char byte) noexcept {
  if (byte >= '0' && byte <= '9') {
    return digit_value(byte);
  }
  if (byte >= 'a' && byte <= 'f') {
    return static_cast<unsigned>(byte - 'a') + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return static_cast<unsigned>(byte - 'A') + 10;
  }
  return 16;
}

// Whether 10 * significand + digit stays within 64 bits.
bool digit_fits(std::uint64_t significand, unsigned digit) noexcept {
  return significand < max_uint64 / 10 || (significand == max_uint64 / 10 && digit <= max_uint64 % 10);
}

std::int32_t saturating_add(std::int32_t exponent, std::int64_t amount) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(exponent + amount, min_int32, max_int32));
}

// significand × 10^exponent, rounding at every step; false when it overflows.
bool decimal_to_double(std::uint64_t significand, std::int32_t exponent, double& result) noexcept {
  double value = static_cast<double>(significand);
  while (exponent > max_decimal_exponent || exponent < -max_decimal_exponent) {
    if (value == 0) {
      result = 0;
      return true;
    }
    if (exponent > 0) {
      return false;
    }
    value /= powers_of_ten[max_decimal_exponent];
    exponent += max_decimal_exponent;
  }
  if (exponent >= 0) {
    value *= powers_of_ten[static_cast<std::size_t>(exponent)];
    if (std::isinf(value)) {
      return false;
    }
  } else {
    value /= powers_of_ten[static_cast<std::size_t>(-exponent)];
  }
  result = value;
  return true;
}

// Whether the hex escape whose four digits begin at `digits` is written just
// as the writer writes it: a control byte that has no short escape, in
// lower-case hex. Looks at nothing from `end` on; the escape itself is
// checked after this.
bool written_as_is(const char* digits, const char* end) noexcept {
  if (end - digits < 4 || digits[0] != '0' || digits[1] != '0' || (digits[2] != '0' && digits[2] != '1')) {
    return false;
  }
  const char last = digits[3];
  const bool lower_hex = is_digit(last) || (last >= 'a' && last <= 'f');
  const bool short_form = digits[2] == '0' && (last == '8' || last == '9' || last == 'a' || last == 'c' || last == 'd');
  return lower_hex && !short_form;
}

// Four hex digits that the reader has checked.
std::uint32_t checked_code_unit(const char* digits) noexcept {
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    unit = unit * 16 + hex_digit_value(digits[i]);
  }
  return unit;
}

// By the letter after a backslash, the byte that a short escape (any but \u)
// stands for, or 0 for a letter that makes none. A table, since a switch
// here jumps through one and mispredicts in text full of escapes.
constexpr std::array<char, 256> short_escapes = [] {
  std::array<char, 256> bytes{};
  for (const char same : {'"', '\\', '/'}) {
    bytes[static_cast<unsigned char>(same)] = same;
  }
  bytes['b'] = '\b';
  bytes['f'] = '\f';
  bytes['n'] = '\n';
  bytes['r'] = '\r';
  bytes['t'] = '\t';
  return bytes;
}();

// The byte that a short escape stands for, given the letter after its backslash.
char unescaped(char selector) noexcept { return short_escapes[static_cast<unsigned char>(selector)]; }

// Writes the code point as UTF-8 at `out`; the number of bytes written.
std::size_t put_utf8(char* out, std::uint32_t code_point) noexcept {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

// The first backslash in [cursor, end), or `end`; the bytes before it are
// copied to `write`, which advances with the cursor and never runs ahead of
// its place, so whole blocks may be copied on the way.
const char* copy_to_backslash(const char* cursor, const char* const end, char*& write) noexcept {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - cursor >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(write), chunk);
    const auto flags = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, backslash)));
    if (flags != 0) {
      const int first = std::countr_zero(flags);
      write += first;
      return cursor + first;
    }
    cursor += 16;
    write += 16;
  }
#endif
  while (end - cursor >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, cursor, sizeof word);
    std::memcpy(write, &word, sizeof word);
    const std::uint64_t backslashes = word ^ (ones * '\\');
    // A borrow flags a byte wrongly only above a byte flagged rightly.
    const std::uint64_t flags = (backslashes - ones) & ~backslashes & high_bits;
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        const int first = std::countr_zero(flags) / 8;
        write += first;
        return cursor + first;
      }
      break;
    }
    cursor += 8;
    write += 8;
  }
  while (cursor != end && *cursor != '\\') {
    *write++ = *cursor++;
  }
  return cursor;
}

// Copies the bytes from `cursor` to `write` up to the first that a JSON
// string cannot hold as it is or that lies beyond ASCII, which it returns
// (or `end`). Both advance alike, and `write` never runs ahead of its place.
const char* copy_plain_ascii(const char* cursor, const char* const end, char*& write) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - cursor >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(write), chunk);
    // movemask takes each byte's high bit, which is set beyond ASCII.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                         _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk), chunk));
    const auto flags = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (flags != 0) {
      const int first = std::countr_zero(flags);
      write += first;
      return cursor + first;
    }
    cursor += 16;
    write += 16;
  }
#endif
  while (end - cursor >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, cursor, sizeof word);
    std::memcpy(write, &word, sizeof word);
    const std::uint64_t quotes = word ^ (ones * '"');
    const std::uint64_t backslashes = word ^ (ones * '\\');
    // As in find_json_string_special, and a byte beyond ASCII flags itself;
    // borrows come only from flagged bytes, so the lowest flag is right.
    const std::uint64_t flags =
        ((((word - ones * 0x20) | (quotes - ones) | (backslashes - ones)) & ~word) | word) & high_bits;
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        const int first = std::countr_zero(flags) / 8;
        write += first;
        return cursor + first;
      }
      break;
    }
    cursor += 8;
    write += 8;
  }
  while (cursor != end && !is_json_string_special(*cursor) && static_cast<unsigned char>(*cursor) < 0x80) {
    *write++ = *cursor++;
  }
  return cursor;
}

// One forward pass over the text, handing each part to the handler. Every
// read_* function starts at the first byte of what it reads and returns false
// after recording the first error.
class Reader {
 public:
  Reader(std::string_view text, JsonHandler& handler) noexcept
      : begin_(text.data()),
        cursor_(text.data()),
        end_(text.data() + text.size()),
        handler_(handler),
        room_(handler.string_room()) {}

  std::optional<JsonError> read_text() {
    skip_whitespace();
    if (read_value()) {
      skip_whitespace();
      if (cursor_ == end_) {
        return std::nullopt;
      }
      fail_at(trailing_characters, cursor_ + 1);
    }
    return locate_error();
  }

 private:
  // The error's position is `position` - begin_: for a byte, one past it.
  bool fail_at(const char* message, const char* position) noexcept {
    error_message_ = message;
    error_position_ = position;
    return false;
  }

  [[nodiscard]] JsonError locate_error() const noexcept {
    const std::string_view before(begin_, static_cast<std::size_t>(error_position_ - begin_));
    const std::size_t last_line_feed = before.rfind('\n');
    return JsonError{
        error_message_,
        1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')),
        last_line_feed == std::string_view::npos ? before.size() : before.size() - last_line_feed - 1,
    };
  }

  void skip_whitespace() noexcept {
    while (cursor_ != end_ && is_whitespace(*cursor_)) {
      ++cursor_;
    }
  }

  bool read_value() {
    if (cursor_ == end_) {
      return fail_at(eof_value, end_);
    }
    switch (*cursor_) {
      case 'n':
        if (!read_literal("null")) {
          return false;
        }
        handler_.null();
        return true;
      case 't':
        if (!read_literal("true")) {
          return false;
        }
        handler_.boolean(true);
        return true;
      case 'f':
        if (!read_literal("false")) {
          return false;
        }
        handler_.boolean(false);
        return true;
      case '"': {
        JsonStringText text{};
        if (!(room_ != nullptr ? read_string_into_room(text) : read_string(text))) {
          return false;
        }
        handler_.string(text);
        return true;
      }
      case '[':
        return read_array();
      case '{':
        return read_object();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        JsonNumber number = JsonNumber::from_uint64(0);
        if (!read_number(number)) {
          return false;
        }
        handler_.number(number);
        return true;
      }
      default:
        return fail_at(expected_value, cursor_ + 1);
    }
  }

  bool read_literal(std::string_view word) {
    ++cursor_;
    for (const char letter : word.substr(1)) {
      if (cursor_ == end_) {
        return fail_at(eof_value, end_);
      }
      if (*cursor_ != letter) {
        return fail_at(expected_ident, cursor_ + 1);
      }
      ++cursor_;
    }
    return true;
  }

  // Checks a string as it stands; decoding is left to the handler.
  bool read_string(JsonStringText& out) {
    ++cursor_;
    return read_rest_of_string(cursor_, JsonStringText::Escapes::none, out);
  }

  // From the cursor on, of a string whose text begins at `start` and has
  // these escapes so far.
  bool read_rest_of_string(const char* const start, JsonStringText::Escapes escapes, JsonStringText& out) {
    for (;;) {
      cursor_ = find_json_string_special(cursor_, end_);
      if (cursor_ == end_) {
        return fail_at(eof_string, end_);
      }
      if (*cursor_ == '"') {
        out = JsonStringText{std::string_view(start, static_cast<std::size_t>(cursor_ - start)), escapes};
        ++cursor_;
        return true;
      }
      if (*cursor_ != '\\') {
        return fail_at(control_character, cursor_ + 1);
      }
      if (!read_escape(escapes)) {
        return false;
      }
    }
  }

  // As read_string, and appends the string's characters to the room a byte
  // each while they all lie in Latin-1, in the same pass; from the first one
  // that does not, the room is put back and the rest only checked.
  bool read_string_into_room(JsonStringText& out) {
    ++cursor_;
    const char* const start = cursor_;
    auto escapes = JsonStringText::Escapes::none;
    std::string& room = *room_;
    const std::size_t room_start = room.size();
    std::size_t kept = room_start;  // bytes of the room in use
    bool beyond_ascii = false;
    for (;;) {
      // The room grows with the string, so that a short one zeroes little of
      // it; a string keeps at most one byte for each byte it takes.
      const auto left = static_cast<std::size_t>(end_ - cursor_);
      if (room.size() - kept < 16) {
        const std::size_t grow = std::min(left, std::max<std::size_t>(64, kept - room_start));
        room.resize(kept + std::max<std::size_t>(grow, 16));
      }
      char* write = room.data() + kept;
      const char* const stop = cursor_ + std::min(left, room.size() - kept);
      cursor_ = copy_plain_ascii(cursor_, stop, write);
      kept = static_cast<std::size_t>(write - room.data());
      if (cursor_ == stop && cursor_ != end_) {
        continue;  // the room is full
      }
      if (cursor_ == end_) {
        room.resize(room_start);
        return fail_at(eof_string, end_);
      }
      const auto lead = static_cast<unsigned char>(*cursor_);
      if (lead == '"') {
        room.resize(kept);
        out = JsonStringText{std::string_view(start, static_cast<std::size_t>(cursor_ - start)), escapes,
                             beyond_ascii ? JsonStringText::InRoom::latin1 : JsonStringText::InRoom::ascii,
                             kept - room_start};
        ++cursor_;
        return true;
      }
      if (lead == '\\') {
        const char* const escape = cursor_;
        if (!read_escape(escapes)) {
          room.resize(room_start);
          return false;
        }
        const char selector = escape[1];
        const std::uint32_t unit = selector == 'u' ? checked_code_unit(escape + 2) : 0;
        if (unit > 0xFF) {
          break;  // surrogates too
        }
        beyond_ascii = beyond_ascii || unit >= 0x80;
        room[kept++] = selector == 'u' ? static_cast<char>(unit) : unescaped(selector);
        continue;
      }
      if (lead < 0x20) {
        room.resize(room_start);
        return fail_at(control_character, cursor_ + 1);
      }
      if ((lead == 0xC2 || lead == 0xC3) && end_ - cursor_ >= 2 &&
          (static_cast<unsigned char>(cursor_[1]) & 0xC0U) == 0x80) {
        room[kept++] = static_cast<char>(((lead & 0x03U) << 6) | (static_cast<unsigned char>(cursor_[1]) & 0x3FU));
        cursor_ += 2;
        beyond_ascii = true;
        continue;
      }
      break;  // beyond Latin-1, or not UTF-8: the handler decides
    }
    room.resize(room_start);
    return read_rest_of_string(start, escapes, out);
  }

  // Checks one escape and notes its kind.
  bool read_escape(JsonStringText::Escapes& escapes) {
    ++cursor_;
    if (cursor_ == end_) {
      return fail_at(eof_string, end_);
    }
    const char selector = *cursor_++;
    if (selector == 'u') {
      escapes = written_as_is(cursor_, end_) ? std::max(escapes, JsonStringText::Escapes::as_written)
                                             : JsonStringText::Escapes::other;
      return read_hex_escape();
    }
    if (unescaped(selector) == 0) {
      return fail_at(invalid_escape, cursor_);
    }
    // The writer writes a slash as it is.
    escapes = selector == '/' ? JsonStringText::Escapes::other : std::max(escapes, JsonStringText::Escapes::as_written);
    return true;
  }

  // After "\u": one code unit, or a surrogate pair written as two escapes.
  bool read_hex_escape() {
    std::uint32_t first = 0;
    if (!read_code_unit(first)) {
      return false;
    }
    if (first < 0xD800 || first > 0xDFFF) {
      return true;
    }
    if (first >= 0xDC00) {
      return fail_at(lone_surrogate, cursor_);
    }
    for (const char expected : {'\\', 'u'}) {
      if (cursor_ == end_) {
        return fail_at(eof_string, end_);
      }
      if (*cursor_ != expected) {
        return fail_at(unexpected_end_of_hex_escape, cursor_ + 1);
      }
      ++cursor_;
    }
    std::uint32_t second = 0;
    if (!read_code_unit(second)) {
      return false;
    }
    if (second < 0xDC00 || second > 0xDFFF) {
      return fail_at(lone_surrogate, cursor_);
    }
    return true;
  }

  // Four hex digits; a bad one is reported after all four.
  bool read_code_unit(std::uint32_t& unit) {
    if (end_ - cursor_ < 4) {
      return fail_at(eof_string, end_);
    }
    bool all_hex = true;
    for (int i = 0; i < 4; ++i) {
      const unsigned digit = hex_digit_value(*cursor_++);
      all_hex = all_hex && digit < 16;
      unit = unit * 16 + digit;
    }
    if (!all_hex) {
      return fail_at(invalid_escape, cursor_);
    }
    return true;
  }

  bool read_number(JsonNumber& out) {
    const bool negative = *cursor_ == '-';
    if (negative) {
      ++cursor_;
      if (cursor_ == end_) {
        return fail_at(eof_value, end_);
      }
      if (!is_digit(*cursor_)) {
        return fail_at(invalid_number, cursor_ + 1);
      }
    }

    // The digits as significand × 10^exponent, keeping what fits into 64 bits.
    std::uint64_t significand = 0;
    std::int32_t exponent = 0;
    bool integer_exact = true;
    if (*cursor_ == '0') {
      ++cursor_;
      if (cursor_ != end_ && is_digit(*cursor_)) {
        return fail_at(invalid_number, cursor_ + 1);
      }
    } else {
      for (; cursor_ != end_ && is_digit(*cursor_); ++cursor_) {
        const unsigned digit = digit_value(*cursor_);
        if (integer_exact && digit_fits(significand, digit)) {
          significand = significand * 10 + digit;
        } else {
          integer_exact = false;
          exponent = saturating_add(exponent, 1);
        }
      }
    }

    bool is_integer = true;
    if (cursor_ != end_ && *cursor_ == '.') {
      is_integer = false;
      if (!expect_digit_after(1)) {
        return false;
      }
      bool fraction_fits = true;
      for (; cursor_ != end_ && is_digit(*cursor_); ++cursor_) {
        const unsigned digit = digit_value(*cursor_);
        fraction_fits = fraction_fits && digit_fits(significand, digit);
        if (fraction_fits) {
          significand = significand * 10 + digit;
          exponent = saturating_add(exponent, -1);
        }
      }
    }

    if (cursor_ != end_ && (*cursor_ == 'e' || *cursor_ == 'E')) {
      is_integer = false;
      const bool has_sign = cursor_ + 1 != end_ && (cursor_[1] == '+' || cursor_[1] == '-');
      const bool exponent_negative = has_sign && cursor_[1] == '-';
      if (!expect_digit_after(has_sign ? 2 : 1)) {
        return false;
      }
      std::int32_t written_exponent = 0;
      for (; cursor_ != end_ && is_digit(*cursor_); ++cursor_) {
        const auto digit = static_cast<std::int32_t>(digit_value(*cursor_));
        if (written_exponent > (max_int32 - digit) / 10) {
          ++cursor_;
          if (significand != 0 && !exponent_negative) {
            return fail_at(number_out_of_range, cursor_);
          }
          while (cursor_ != end_ && is_digit(*cursor_)) {
            ++cursor_;
          }
          out = JsonNumber::from_double(negative ? -0.0 : 0.0);
          return true;
        }
        written_exponent = written_exponent * 10 + digit;
      }
      exponent = saturating_add(exponent, exponent_negative ? -written_exponent : written_exponent);
    }

    if (is_integer && integer_exact) {
      if (!negative) {
        out = JsonNumber::from_uint64(significand);
        return true;
      }
      constexpr std::uint64_t min_int64_magnitude = std::uint64_t{1} << 63;
      if (significand != 0 && significand <= min_int64_magnitude) {
        // -(significand - 1) - 1 stays within int64 even for its minimum.
        out = JsonNumber::from_int64(-static_cast<std::int64_t>(significand - 1) - 1);
        return true;
      }
    }
    double magnitude = 0;
    if (!decimal_to_double(significand, exponent, magnitude)) {
      return fail_at(number_out_of_range, cursor_);
    }
    out = JsonNumber::from_double(negative ? -magnitude : magnitude);
    return true;
  }

  // Skips `skip` bytes (a "." or an exponent letter with its sign), which must be followed by a digit.
  bool expect_digit_after(std::ptrdiff_t skip) {
    cursor_ += skip;
    if (cursor_ == end_) {
      return fail_at(eof_value, end_);
    }
    if (!is_digit(*cursor_)) {
      return fail_at(invalid_number, cursor_ + 1);
    }
    return true;
  }

  bool enter_container() {
    if (--nesting_budget_ == 0) {
      return fail_at(recursion_limit_exceeded, cursor_ + 1);
    }
    ++cursor_;
    skip_whitespace();
    return true;
  }

  bool read_array() {
    if (!enter_container()) {
      return false;
    }
    handler_.begin_array();
    if (cursor_ != end_ && *cursor_ != ']') {
      for (;;) {
        if (!read_value()) {
          return false;
        }
        skip_whitespace();
        if (cursor_ == end_ || *cursor_ == ']') {
          break;
        }
        if (*cursor_ != ',') {
          return fail_at(expected_list_separator, cursor_ + 1);
        }
        ++cursor_;
        skip_whitespace();
        if (cursor_ != end_ && *cursor_ == ']') {
          return fail_at(trailing_comma, cursor_ + 1);
        }
      }
    }
    if (cursor_ == end_) {
      return fail_at(eof_list, end_);
    }
    ++cursor_;
    ++nesting_budget_;
    handler_.end_array();
    return true;
  }

  bool read_object() {
    if (!enter_container()) {
      return false;
    }
    handler_.begin_object();
    if (cursor_ != end_ && *cursor_ != '}') {
      for (;;) {
        if (*cursor_ != '"') {
          return fail_at(key_must_be_string, cursor_ + 1);
        }
        JsonStringText key{};
        if (!read_string(key)) {
          return false;
        }
        handler_.key(key);
        skip_whitespace();
        if (cursor_ == end_) {
          return fail_at(eof_object, end_);
        }
        if (*cursor_ != ':') {
          return fail_at(expected_colon, cursor_ + 1);
        }
        ++cursor_;
        skip_whitespace();
        if (!read_value()) {
          return false;
        }
        skip_whitespace();
        if (cursor_ == end_ || *cursor_ == '}') {
          break;
        }
        if (*cursor_ != ',') {
          return fail_at(expected_object_separator, cursor_ + 1);
        }
        ++cursor_;
        skip_whitespace();
        if (cursor_ == end_) {
          return fail_at(eof_value, end_);
        }
        if (*cursor_ == '}') {
          return fail_at(trailing_comma, cursor_ + 1);
        }
      }
    }
    if (cursor_ == end_) {
      return fail_at(eof_object, end_);
    }
    ++cursor_;
    ++nesting_budget_;
    handler_.end_object();
    return true;
  }

  const char* begin_;
  const char* cursor_;
  const char* end_;
  JsonHandler& handler_;
  std::string* const room_;
  int nesting_budget_ = initial_nesting_budget;
  const char* error_message_ = nullptr;
  const char* error_position_ = nullptr;
};

// The values of parse_json. Elements and members of the arrays and objects
// still open wait on shared stacks, so each finished container is allocated
// once at its exact size.
class TreeBuilder final : public JsonHandler {
 public:
  [[nodiscard]] JsonValue take() && { return std::move(done_); }

  void null() override { put(); }
  void boolean(bool value) override { put(value); }
  void number(JsonNumber value) override { put(value); }
  void string(const JsonStringText& value) override {
    std::string bytes;
    value.decode(bytes);
    put(std::move(bytes));
  }
  void begin_array() override { open(false, elements_); }
  void end_array() override {
    const std::size_t first = open_.back().first;
    open_.pop_back();
    const auto from = elements_.begin() + static_cast<std::ptrdiff_t>(first);
    JsonArray array(std::make_move_iterator(from), std::make_move_iterator(elements_.end()));
    elements_.erase(from, elements_.end());
    put(std::move(array));
  }
  void begin_object() override { open(true, members_); }
  void key(const JsonStringText& key) override {
    members_.emplace_back();
    key.decode(members_.back().key);
  }
  void end_object() override {
    const std::size_t first = open_.back().first;
    open_.pop_back();
    const auto from = members_.begin() + static_cast<std::ptrdiff_t>(first);
    JsonObject object(std::vector<JsonMember>(std::make_move_iterator(from), std::make_move_iterator(members_.end())));
    members_.erase(from, members_.end());
    put(std::move(object));
  }

 private:
  struct Open {
    bool object;
    std::size_t first;  // its first element or member on the stack
  };

  template <class Stack>
  void open(bool object, Stack& stack) {
    stack.reserve(initial_pending_capacity);
    open_.push_back(Open{object, stack.size()});
  }

  // A finished value, made in place from `parts`: the element or the member
  // value of the innermost open container, or the whole text's value.
  template <class... Parts>
  void put(Parts&&... parts) {
    if (open_.empty()) {
      done_ = JsonValue(std::forward<Parts>(parts)...);
    } else if (open_.back().object) {
      members_.back().value = JsonValue(std::forward<Parts>(parts)...);
    } else {
      elements_.emplace_back(std::forward<Parts>(parts)...);
    }
  }

  std::vector<Open> open_;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
  JsonValue done_;
};

}  // namespace

std::string JsonError::text() const {
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void JsonStringText::decode(std::string& out) const {
  if (escapes == Escapes::none) {
    out.append(text);
    return;
  }
  // No escape stands for more bytes than it takes, so the text's size is room enough.
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* write = out.data() + start;
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  for (;;) {
    const char* const escape = copy_to_backslash(cursor, end, write);
    if (escape == end) {
      break;
    }
    const char selector = escape[1];
    cursor = escape + 2;
    if (selector != 'u') {
      *write++ = unescaped(selector);
      continue;
    }
    std::uint32_t unit = checked_code_unit(cursor);
    cursor += 4;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // The reader lets a surrogate through only as the first of a pair.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (checked_code_unit(cursor + 2) - 0xDC00);
      cursor += 6;
    }
    write += put_utf8(write, unit);
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
}

std::optional<JsonError> read_json(std::string_view text, JsonHandler& handler) {
  return Reader(text, handler).read_text();
}

JsonParseResult parse_json(std::string_view text) {
  TreeBuilder builder;
  if (const std::optional<JsonError> error = read_json(text, builder)) {
    return JsonParseResult(*error);
  }
  return JsonParseResult(std::move(builder).take());
}

}  // namespace vurda

// The in-memory JSON value: null, boolean, number, string, array or object.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vurda {

enum class JsonNumberForm : std::uint8_t { non_negative_integer, negative_integer, floating };

// A JSON number held exactly as read: integers keep all their digits, anything
// else is a finite double. A negative integer is never zero or positive.
class JsonNumber {
 public:
  [[nodiscard]] static constexpr JsonNumber from_uint64(std::uint64_t value) noexcept {
    return {JsonNumberForm::non_negative_integer, value};
  }
  // A value of zero or more takes the non-negative form.
  [[nodiscard]] static constexpr JsonNumber from_int64(std::int64_t value) noexcept {
    return value < 0 ? JsonNumber{JsonNumberForm::negative_integer, static_cast<std::uint64_t>(value)}
                     : from_uint64(static_cast<std::uint64_t>(value));
  }
  // `value` must be finite.
  [[nodiscard]] static constexpr JsonNumber from_double(double value) noexcept {
    return {JsonNumberForm::floating, std::bit_cast<std::uint64_t>(value)};
  }

  [[nodiscard]] constexpr JsonNumberForm form() const noexcept { return form_; }
  // Each accessor requires the matching form.
  [[nodiscard]] constexpr std::uint64_t as_uint64() const noexcept { return bits_; }
  [[nodiscard]] constexpr std::int64_t as_int64() const noexcept { return static_cast<std::int64_t>(bits_); }
  [[nodiscard]] constexpr double as_double() const noexcept { return std::bit_cast<double>(bits_); }

  // Same form and same bits, so -0.0 and 0.0 differ.
  friend constexpr bool operator==(const JsonNumber&, const JsonNumber&) noexcept = default;

 private:
  constexpr JsonNumber(JsonNumberForm form, std::uint64_t bits) noexcept : bits_(bits), form_(form) {}

  std::uint64_t bits_;
  JsonNumberForm form_;
};

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members with unique keys in ascending unsigned byte order of the key. A sorted
// vector: events carry a handful of members, where it beats any node-based map.
// JsonMember is incomplete here, so the members that touch the vector are
// defined once it is complete, below JsonValue.
class JsonObject {
 public:
  JsonObject() noexcept;
  // Takes members in any order; of members with equal keys the last one wins.
  explicit JsonObject(std::vector<JsonMember> members);
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;
  [[nodiscard]] std::span<const JsonMember> members() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept;

  friend bool operator==(const JsonObject& left, const JsonObject& right);

 private:
  std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// Copying copies deeply; moving is cheap.
class JsonValue {
 public:
  JsonValue() noexcept = default;  // null
  explicit JsonValue(bool value) noexcept : data_(value) {}
  explicit JsonValue(JsonNumber value) noexcept : data_(value) {}
  explicit JsonValue(std::string value) noexcept : data_(std::move(value)) {}
  // Without this a string literal would silently become a boolean.
  explicit JsonValue(const char*) = delete;
  explicit JsonValue(JsonArray value) noexcept : data_(std::move(value)) {}
  explicit JsonValue(JsonObject value) noexcept : data_(std::move(value)) {}

  [[nodiscard]] JsonKind kind() const noexcept { return static_cast<JsonKind>(data_.index()); }

  // Each accessor requires the matching kind.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  [[nodiscard]] JsonNumber as_number() const { return std::get<JsonNumber>(data_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] const JsonArray& as_array() const { return std::get<JsonArray>(data_); }
  [[nodiscard]] const JsonObject& as_object() const { return std::get<JsonObject>(data_); }

  friend bool operator==(const JsonValue& left, const JsonValue& right);

 private:
  // Alternatives in the order of JsonKind.
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;

  friend bool operator==(const JsonMember& left, const JsonMember& right);
};

inline JsonObject::JsonObject() noexcept = default;
inline JsonObject::JsonObject(const JsonObject& other) = default;
inline JsonObject::JsonObject(JsonObject&& other) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject& other) = default;
inline JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::span<const JsonMember> JsonObject::members() const noexcept { return members_; }
inline std::size_t JsonObject::size() const noexcept { return members_.size(); }

// The member's value, or null when `value` is not an object or has no such key.
[[nodiscard]] const JsonValue* json_member(const JsonValue& value, std::string_view key) noexcept;

// A byte that a JSON string cannot hold as it is.
[[nodiscard]] inline bool is_json_string_special(char byte) noexcept {
  return static_cast<unsigned char>(byte) < 0x20 || byte == '"' || byte == '\\';
}

// The first byte in [begin, end) that a JSON string cannot hold as it is (a
// quote, a backslash or a byte below 0x20), or `end`. Shared by the reader and
// the writer, which both copy the runs of other bytes in bulk.
// Inline, since the reader calls it at every escape.
[[nodiscard]] inline const char* find_json_string_special(const char* begin, const char* end) noexcept {
  const char* cursor = begin;
#if defined(__SSE2__)
  // Sixteen bytes at a time where every x86-64 processor can.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - cursor >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    // A byte is at most 0x1F exactly when it is its own minimum with 0x1F.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk));
    const auto flags = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (flags != 0) {
      return cursor + std::countr_zero(flags);
    }
    cursor += 16;
  }
#endif
  // Eight bytes at a time. The bit tricks flag each byte below 0x20, each
  // quote and each backslash; a borrow can flag a byte wrongly only above a
  // byte flagged rightly, so the lowest flag always marks the first special
  // byte, which in little-endian order is the first in memory.
  constexpr std::uint64_t ones = 0x0101010101010101U;
  constexpr std::uint64_t high_bits = 0x8080808080808080U;
  while (end - cursor >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, cursor, sizeof word);
    const std::uint64_t quotes = word ^ (ones * '"');
    const std::uint64_t backslashes = word ^ (ones * '\\');
    // Quote and backslash lie below 0x80, so ~word masks the high bits for all three tests.
    const std::uint64_t flags = ((word - ones * 0x20) | (quotes - ones) | (backslashes - ones)) & ~word & high_bits;
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return cursor + std::countr_zero(flags) / 8;
      }
      break;
    }
    cursor += 8;
  }
  while (cursor != end && !is_json_string_special(*cursor)) {
    ++cursor;
  }
  return cursor;
}

}  // namespace vurda

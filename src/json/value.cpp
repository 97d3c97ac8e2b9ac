#include "json/value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "json/key_order.h"

namespace vurda {

// Growing arrays and objects must move their elements, never copy them.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);
static_assert(std::is_nothrow_move_assignable_v<JsonValue>);

namespace {

bool is_string_special(char byte) noexcept {
  return static_cast<unsigned char>(byte) < 0x20 || byte == '"' || byte == '\\';
}

}  // namespace

JsonObject::JsonObject(std::vector<JsonMember> members) : members_(std::move(members)) {
  const KeyOrder order =
      order_by_key(std::span<JsonMember>(members_),
                   [](const JsonMember& member) noexcept -> const std::string& { return member.key; });
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(order.kept), members_.end());
}

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  const auto found = std::lower_bound(
      members_.begin(), members_.end(), key,
      [](const JsonMember& member, std::string_view wanted) noexcept { return std::string_view(member.key) < wanted; });
  if (found == members_.end() || found->key != key) {
    return nullptr;
  }
  return &found->value;
}

bool operator==(const JsonObject& left, const JsonObject& right) { return left.members_ == right.members_; }

bool operator==(const JsonValue& left, const JsonValue& right) { return left.data_ == right.data_; }

bool operator==(const JsonMember& left, const JsonMember& right) {
  return left.key == right.key && left.value == right.value;
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) noexcept {
  if (value.kind() != JsonKind::object) {
    return nullptr;
  }
  return value.as_object().find(key);
}

const char* find_json_string_special(const char* begin, const char* end) noexcept {
  // Eight bytes at a time. The bit tricks flag each byte below 0x20, each
  // quote and each backslash; a borrow can flag a byte wrongly only above a
  // byte flagged rightly, so the lowest flag always marks the first special
  // byte, which in little-endian order is the first in memory.
  constexpr std::uint64_t ones = 0x0101010101010101U;
  constexpr std::uint64_t high_bits = 0x8080808080808080U;
  const char* cursor = begin;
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
  while (cursor != end && !is_string_special(*cursor)) {
    ++cursor;
  }
  return cursor;
}

}  // namespace vurda

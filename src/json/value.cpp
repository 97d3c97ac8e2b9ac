#include "json/value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <utility>

namespace vurda {

// Growing arrays and objects must move their elements, never copy them.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);
static_assert(std::is_nothrow_move_assignable_v<JsonValue>);

namespace {

// std::string compares through char_traits<char>, which orders bytes as unsigned char.
bool key_less(const JsonMember& left, const JsonMember& right) noexcept { return left.key < right.key; }

// Stable, and allocates nothing.
void insertion_sort_by_key(std::vector<JsonMember>& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!key_less(members[i], members[i - 1])) {
      continue;
    }
    JsonMember moving = std::move(members[i]);
    std::size_t j = i;
    do {
      members[j] = std::move(members[j - 1]);
      --j;
    } while (j > 0 && key_less(moving, members[j - 1]));
    members[j] = std::move(moving);
  }
}

// Larger objects sort their positions instead, by key and then by position, so
// that equal keys too stay in text order.
void index_sort_by_key(std::vector<JsonMember>& members) {
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&members](std::size_t left, std::size_t right) {
    const int compared = members[left].key.compare(members[right].key);
    return compared < 0 || (compared == 0 && left < right);
  });
  std::vector<JsonMember> sorted;
  sorted.reserve(members.size());
  for (const std::size_t position : order) {
    sorted.push_back(std::move(members[position]));
  }
  members = std::move(sorted);
}

// Typical event objects are small enough for insertion sort to win.
constexpr std::size_t insertion_sort_limit = 16;

bool is_string_special(char byte) noexcept {
  return static_cast<unsigned char>(byte) < 0x20 || byte == '"' || byte == '\\';
}

}  // namespace

JsonObject::JsonObject(std::vector<JsonMember> members) : members_(std::move(members)) {
  if (members_.size() <= insertion_sort_limit) {
    insertion_sort_by_key(members_);
  } else {
    index_sort_by_key(members_);
  }
  // Equal keys now stand together in text order: keep the first slot, last value.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (kept > 0 && members_[kept - 1].key == members_[i].key) {
      members_[kept - 1].value = std::move(members_[i].value);
    } else {
      if (kept != i) {
        members_[kept] = std::move(members_[i]);
      }
      ++kept;
    }
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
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

/*
 * Sorts an object's members by key once, at construction, so that lookup can use binary search and
 * equality can compare members pairwise.
 */
#include "json/value.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "json/key_order.h"

namespace vurda {

// Growing arrays and objects must move their elements, never copy them.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);
static_assert(std::is_nothrow_move_assignable_v<JsonValue>);

JsonObject::JsonObject(std::vector<JsonMember> members) : members_(std::move(members)) {
  const KeyOrder order =
      order_by_key(std::span<JsonMember>(members_),
                   [](const JsonMember& member) noexcept -> const std::string& { return member.key; });
  // Keys b, a, b give a kept of 2: a and the last b stay, the tail goes.
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(order.kept), members_.end());
}

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  const auto found = std::lower_bound(
      members_.begin(), members_.end(), key,
      [](const JsonMember& member, std::string_view wanted) noexcept { return std::string_view(member.key) < wanted; });
  // The search stops at the first key not below the wanted one, so b sought among a and c lands on
  // c.
  if (found == members_.end() || found->key != key) {
    return nullptr;
  }
  return &found->value;
}

bool operator==(const JsonObject& left, const JsonObject& right) { return left.members_ == right.members_; }

// Values of different kinds are unequal, and so are integer 1 and floating 1.0.
bool operator==(const JsonValue& left, const JsonValue& right) { return left.data_ == right.data_; }

bool operator==(const JsonMember& left, const JsonMember& right) {
  return left.key == right.key && left.value == right.value;
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) noexcept {
  // For another kind as_object() would throw, which in a noexcept function ends the program.
  if (value.kind() != JsonKind::object) {
    return nullptr;
  }
  return value.as_object().find(key);
}

}  // namespace vurda

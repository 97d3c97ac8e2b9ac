// The one order of object members: ascending by key, of repeated keys the last.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace vurda {

// Up to this many items, order_by_key sorts by insertion.
inline constexpr std::size_t max_items_inserted = 16;

// What order_by_key did.
struct KeyOrder {
  std::size_t kept;  // items left at the front
  bool changed;      // false when they already stood in strict key order
};

// Puts `items` in ascending order of `key(item)` (a std::string_view, which
// compares bytes as unsigned char) and keeps, of items with equal keys, the
// last one in the given order. The kept items are at the front; the rest are
// moved from.
template <class Item, class Key>
KeyOrder order_by_key(std::span<Item> items, Key key) {
  const auto less = [&key](const Item& left, const Item& right) noexcept {
    return std::string_view(key(left)) < std::string_view(key(right));
  };
  const auto not_ascending = [&less](const Item& left, const Item& right) noexcept { return !less(left, right); };
  if (std::adjacent_find(items.begin(), items.end(), not_ascending) == items.end()) {
    return {items.size(), false};  // as from a writer that sorts, or with one item
  }
  // Stable, so that equal keys stay in their given order. Objects are mostly
  // small: inserting each item in turn spares stable_sort's buffer, taken
  // from the heap at each call.
  if (items.size() <= max_items_inserted) {
    for (auto next = items.begin() + 1; next != items.end(); ++next) {
      if (!less(*next, next[-1])) {
        continue;
      }
      Item moving = std::move(*next);
      auto place = next;
      do {
        *place = std::move(place[-1]);
        --place;
      } while (place != items.begin() && less(moving, place[-1]));
      *place = std::move(moving);
    }
  } else {
    std::stable_sort(items.begin(), items.end(), less);
  }
  std::size_t kept = 0;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index + 1 < items.size() && !less(items[index], items[index + 1])) {
      continue;  // a later item has the same key
    }
    if (kept != index) {
      items[kept] = std::move(items[index]);
    }
    ++kept;
  }
  return {kept, true};
}

}  // namespace vurda

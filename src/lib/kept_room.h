// How much room a buffer that serves one line after another may keep.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vurda {

// Room above this is handed back once its text is read, not kept for the next.
inline constexpr std::size_t max_kept_room = std::size_t{1} << 20;

// Empties `text` for the next use; a large room goes back to the allocator.
template <class Room>
void release_if_large(std::basic_string<char, std::char_traits<char>, Room>& text) noexcept {
  if (text.capacity() > max_kept_room) {
    std::basic_string<char, std::char_traits<char>, Room>().swap(text);
  } else {
    text.clear();
  }
}

// The same for a vector, its room counted in bytes.
template <class T, class Room>
void release_if_large(std::vector<T, Room>& items) noexcept {
  if (items.capacity() * sizeof(T) > max_kept_room) {
    std::vector<T, Room>().swap(items);
  } else {
    items.clear();
  }
}

}  // namespace vurda

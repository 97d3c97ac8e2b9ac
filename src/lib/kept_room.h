// How much room a buffer that serves one line after another may keep.
#pragma once

#include <cstddef>
#include <string>

namespace vurda {

// Room above this is handed back once its text is read, not kept for the next.
inline constexpr std::size_t max_kept_room = std::size_t{1} << 20;

// Empties `text` for the next use; a large room goes back to the allocator.
inline void release_if_large(std::string& text) noexcept {
  if (text.capacity() > max_kept_room) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

}  // namespace vurda

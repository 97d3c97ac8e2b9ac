// An allocator that maps large rooms from the system itself.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <string>

namespace vurda {

// Rooms from this size on are mapped and unmapped directly.
inline constexpr std::size_t mapped_room_size = std::size_t{1} << 20;

// For the buffers that a huge text grows, made on one thread and freed on
// another: each large room goes back to the system once freed. Through the C
// library's allocator, such a room freed on the caller's thread would raise
// the size from which that allocator maps rooms, and later rooms of that size
// would come from heaps that keep what they are given back: resident memory
// that grows with the number of threads, not with what is held.
template <class T>
class MappedRoom {
 public:
  using value_type = T;  // NOLINT(readability-identifier-naming): the name allocators must have

  MappedRoom() noexcept = default;
  template <class U>
  MappedRoom(const MappedRoom<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

  [[nodiscard]] T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    const std::size_t size = count * sizeof(T);
    if (size < mapped_room_size) {
      return static_cast<T*>(::operator new(size));
    }
    void* room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (room == MAP_FAILED) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(room);
  }

  void deallocate(T* room, std::size_t count) noexcept {
    const std::size_t size = count * sizeof(T);
    if (size < mapped_room_size) {
      ::operator delete(room);
      return;
    }
    (void)::munmap(room, size);
  }

  template <class U>
  bool operator==(const MappedRoom<U>& /*other*/) const noexcept {
    return true;
  }
};

// Text whose large rooms are mapped: the open lines and the runs of lines, which a huge line makes large.
using MappedText = std::basic_string<char, std::char_traits<char>, MappedRoom<char>>;

}  // namespace vurda

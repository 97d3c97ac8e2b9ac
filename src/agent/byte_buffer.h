// A growable byte buffer on malloc and realloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

namespace vurda {

// realloc can move a large block by remapping its pages instead of copying
// them, which matters when an agent writes gigabytes.
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  // Room for at least `count` more bytes after the content; throws
  // std::bad_alloc when memory runs out.
  char* tail(std::size_t count) {
    if (capacity_ - size_ < count) {
      std::size_t wanted = capacity_ < 4096 ? 4096 : capacity_ * 2;
      while (wanted - size_ < count) {
        wanted *= 2;
      }
      void* grown = std::realloc(data_, wanted);
      if (grown == nullptr) {
        throw std::bad_alloc();
      }
      data_ = static_cast<char*>(grown);
      capacity_ = wanted;
    }
    return data_ + size_;
  }
  // Counts `count` bytes written at tail() as content.
  void commit(std::size_t count) noexcept { size_ += count; }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vurda

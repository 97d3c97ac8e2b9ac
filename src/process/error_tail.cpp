/*
 * Reads a non-blocking pipe in bounded bursts and holds the newest bytes in a ring. drain() passes
 * each piece to keep(), which records it, counts it and overwrites the oldest bytes; bytes()
 * unrolls the ring. No lock guards this state.
 */
#include "process/error_tail.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace vurda {

// A capacity of 0 becomes 1, since keep() takes indexes modulo it.
ErrorTail::ErrorTail(Descriptor read_end, std::size_t capacity)
    : read_end_(std::move(read_end)), capacity_(std::max<std::size_t>(capacity, 1)) {
  ring_.reserve(capacity_);
}

DrainOutcome ErrorTail::drain() noexcept {
  std::array<char, 16384> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by read
  for (std::size_t taken = 0; taken < most_per_drain;) {
    if (!read_end_.is_open()) {
      return DrainOutcome{.end = true};
    }
    // Never asks for 0 bytes, as `taken` is below the limit here, so a count of 0 means end of
    // file.
    const ssize_t count = ::read(read_end_.get(), chunk.data(), std::min(chunk.size(), most_per_drain - taken));
    if (count > 0) {
      keep(chunk.data(), static_cast<std::size_t>(count));
      taken += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) {
      read_end_.reset();
      return DrainOutcome{.end = true};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {};
    }
    // Saved first: closing the descriptor may overwrite errno.
    const int error = errno;
    read_end_.reset();
    return DrainOutcome{.error_number = error};
  }
  return {};
}

void ErrorTail::keep(const char* data, std::size_t count) noexcept {
  if (record_) record_->errors(std::string_view(data, count));
  total_ += count;
  const std::size_t capacity = capacity_;
  if (count >= capacity) {
    // Only the newest `capacity` bytes of this piece can stay.
    ring_.assign(data + (count - capacity), data + count);
    start_ = 0;
    return;
  }
  const std::size_t room = capacity - ring_.size();
  const std::size_t appended = std::min(room, count);
  ring_.insert(ring_.end(), data, data + appended);  // within the reserved room: no allocation
  // With capacity 4 and "abcd" kept from start 0, "ef" makes the ring "efcd" and start 2; bytes()
  // then gives "cdef".
  for (std::size_t i = appended; i < count; ++i) {
    ring_[start_] = data[i];
    start_ = (start_ + 1) % capacity;
  }
}

std::string ErrorTail::bytes() const {
  std::string out;
  out.reserve(ring_.size());
  // Until the ring is full `start_` is 0, and the second append adds nothing.
  out.append(ring_.begin() + static_cast<std::ptrdiff_t>(start_), ring_.end());
  out.append(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(start_));
  return out;
}

}  // namespace vurda

// What a stream waits for: descriptors that become readable, and a deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace vurda {

// A few descriptors and a deadline; whichever comes first ends the wait.
struct WaitSet {
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t most = 4;

  std::array<int, most> descriptors{};
  std::size_t count = 0;
  std::optional<Clock::time_point> until;  // none: no deadline

  // Adds `fd` unless it is -1.
  void watch(int fd) noexcept {
    if (fd >= 0 && count < most) {
      descriptors[count++] = fd;
    }
  }
  // Moves the deadline to `time` if that comes sooner.
  void wake_by(Clock::time_point time) noexcept {
    if (!until || time < *until) {
      until = time;
    }
  }
};

// Sleeps for `duration`, or less when a signal comes.
void nap(std::chrono::microseconds duration) noexcept;

// Whether `fd` is readable (or at its end) now.
[[nodiscard]] bool readable_now(int fd) noexcept;

// Waits until a descriptor of `set` is readable, its deadline passes, a
// signal comes, or `longest` has passed, whichever is first.
void wait_for(const WaitSet& set, std::chrono::milliseconds longest) noexcept;

}  // namespace vurda

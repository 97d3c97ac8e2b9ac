/*
 * Sleeps, and waits on descriptors through poll. wait_for does not report what ended the wait, so
 * its caller must look afterwards, for example with readable_now.
 */
#include "lib/wait_set.h"

#include <poll.h>

#include <algorithm>
#include <ctime>

namespace vurda {

void nap(std::chrono::microseconds duration) noexcept {
  // tv_nsec must stay below one second: 1,500,000 microseconds become 1 s and 500,000,000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds).count())};
  (void)::nanosleep(&request, nullptr);
}

bool readable_now(int fd) noexcept {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

void wait_for(const WaitSet& set, std::chrono::milliseconds longest) noexcept {
  auto left = longest;
  if (set.until) {
    // A past deadline counts as zero, because poll takes a negative timeout as no limit. Rounding
    // up makes 0.4 ms a wait of 1 ms, not a return before the deadline.
    const auto to_deadline = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(*set.until - WaitSet::Clock::now(), WaitSet::Clock::duration::zero()));
    left = std::min(left, to_deadline);
  }
  std::array<pollfd, WaitSet::most> entries{};
  for (std::size_t at = 0; at < set.count; ++at) {
    entries[at] = pollfd{set.descriptors[at], POLLIN, 0};
  }
  (void)::poll(entries.data(), static_cast<nfds_t>(set.count), static_cast<int>(left.count()));
}

}  // namespace vurda

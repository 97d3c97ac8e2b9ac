#include "lib/this_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace vurda {
namespace {

std::atomic<pid_t> known{0};

void renew() noexcept { known.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_process() noexcept {
  pid_t found = known.load(std::memory_order_relaxed);
  if (found == 0) {
    // Once: the handler only renews the copy, in the child of every fork.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, renew) == 0;
    if (!registered) {
      return ::getpid();
    }
    renew();
    found = known.load(std::memory_order_relaxed);
  }
  return found;
}

}  // namespace vurda

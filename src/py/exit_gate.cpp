#include "py/exit_gate.h"

#include <atomic>

#include "lib/wait_set.h"

namespace vurda {

ExitGate& ExitGate::current() {
  // Never destroyed: a parked thread may hold a reference at the process's end.
  static std::atomic<ExitGate*> gate{new ExitGate()};
  ExitGate* found = gate.load(std::memory_order_acquire);
  if (found->owner_ != this_process()) {
    // A forked child: its parent's gate may be locked for ever, and its
    // counts are of the parent's threads.
    found = new ExitGate();  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
    gate.store(found, std::memory_order_release);
  }
  return *found;
}

void ExitGate::enter() noexcept {
  const std::lock_guard lock(mutex_);
  ++waiting_;
}

bool ExitGate::may_return() noexcept {
  const std::lock_guard lock(mutex_);
  return !closed_ || pthread_equal(closer_, pthread_self()) != 0;
}

void ExitGate::parking() noexcept {
  const std::lock_guard lock(mutex_);
  ++parked_;
  changed_.notify_all();
}

void ExitGate::returned() noexcept {
  const std::lock_guard lock(mutex_);
  --waiting_;
  changed_.notify_all();
}

bool ExitGate::closed_to_this_thread() const noexcept {
  if (!closed_.load(std::memory_order_acquire)) {
    return false;  // the common case, at every call into a stream
  }
  const std::lock_guard lock(mutex_);
  return closed_ && pthread_equal(closer_, pthread_self()) == 0;
}

void ExitGate::close() noexcept {
  const std::lock_guard lock(mutex_);
  closer_ = pthread_self();
  closed_.store(true, std::memory_order_release);
}

void ExitGate::wait_for_waiters(std::chrono::steady_clock::time_point until) noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return waiting_ == parked_; });
}

bool ExitGate::settled() const noexcept {
  const std::lock_guard lock(mutex_);
  return waiting_ == parked_;
}

void ExitGate::park() noexcept {
  for (;;) {
    nap(std::chrono::seconds(1));
  }
}

}  // namespace vurda

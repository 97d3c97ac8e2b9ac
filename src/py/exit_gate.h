// The gate that interpreter exit closes on the threads waiting in a stream.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "lib/this_process.h"

namespace vurda {

// Counts the threads that wait with the interpreter lock released. Once exit
// has closed it, a thread coming back from a wait, or entering a stream call,
// other than the one that closed it, never takes the lock again: the
// interpreter ends a daemon thread that takes the lock after finalising began
// by unwinding its stack, which frames that cannot pass an exception turn
// into an abort. Such a thread parks instead, after the stop of its own stream.
// Made again in a forked child, which must not touch its parent's locks.
class ExitGate {
 public:
  // The gate of this process.
  [[nodiscard]] static ExitGate& current();

  // Before a wait with the lock released.
  void enter() noexcept;
  // After the wait, the lock still released: false when the gate is closed
  // and this thread must park.
  [[nodiscard]] bool may_return() noexcept;
  // Once such a thread has done what it must before it parks.
  void parking() noexcept;
  // Once the lock is taken back.
  void returned() noexcept;
  // Whether this thread must park instead of entering a stream call.
  [[nodiscard]] bool closed_to_this_thread() const noexcept;

  // Closes the gate; this thread goes on as before.
  void close() noexcept;
  // With the lock released: waits until every thread that was waiting has
  // either taken the lock back or parked, or until `until`.
  void wait_for_waiters(std::chrono::steady_clock::time_point until) noexcept;

  // Whether every thread that waits has parked.
  [[nodiscard]] bool settled() const noexcept;

  // Sleeps until the process ends. The lock must be released.
  [[noreturn]] static void park() noexcept;

  ExitGate() = default;
  ExitGate(const ExitGate&) = delete;
  ExitGate& operator=(const ExitGate&) = delete;

 private:
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::atomic<bool> closed_{false};  // set under the mutex, read without it where it is false
  pthread_t closer_{};               // the thread that closed it
  std::size_t waiting_ = 0;          // between enter() and returned(), or parked
  std::size_t parked_ = 0;
  pid_t owner_ = this_process();  // the process it serves
};

}  // namespace vurda

// The stopper: the one way an agent is stopped, whoever asks for it.
//
// SIGTERM to the leader and its group, the grace, SIGKILL to both, the reap:
// done on a thread of its own, which waits for every stop at once, each by
// its own deadline, on the leaders' end descriptors (pidfd, kqueue), never in
// waitpid. Whoever waits for one stop is woken by a byte written for that
// stop alone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/pipe.h"
#include "output/stream_output.h"
#include "process/agent_process.h"

namespace vurda {

// One stop's outcome, shared by the stopper and whoever waits for it.
class StopTicket {
 public:
  // None when no pipe could be made.
  [[nodiscard]] static std::shared_ptr<StopTicket> make() noexcept;

  // Readable once the stop is done. For the one waiter that lets go of the
  // ticket; any other thread asks for a descriptor of its own.
  [[nodiscard]] int descriptor() const noexcept { return pipe_.read_end.get(); }
  // For a waiter on another thread: a read end of its own, readable once the
  // stop is done, that nobody else closes. Not open when the stop is done
  // already, or when no pipe could be made (the waiter then looks at done()
  // by its own clock).
  [[nodiscard]] Descriptor watch_elsewhere() noexcept;
  [[nodiscard]] bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // Once done: the leader's end, and its captured standard error.
  [[nodiscard]] const AgentEnd& end() const noexcept { return end_; }
  [[nodiscard]] const std::optional<std::string>& errors() const noexcept { return errors_; }
  [[nodiscard]] std::optional<int> returncode() const noexcept { return returncode_; }

  // SIGKILL now, without waiting out the grace.
  void hurry() noexcept;
  [[nodiscard]] bool hurried() const noexcept { return hurried_.load(std::memory_order_acquire); }
  // The waiter's descriptors closed: nobody waits any more. The stopper
  // never writes to them after this, whenever it ends the stop.
  void let_go() noexcept;

  // For the stopper: the stop is over.
  void finish(const AgentEnd& end, std::optional<int> returncode, std::optional<std::string> errors) noexcept;

 private:
  std::mutex mutex_;  // over the pipes, between finish(), let_go() and watch_elsewhere()
  Pipe pipe_;
  std::vector<Descriptor> other_waiters_;  // write ends, each written once at the finish
  std::atomic<bool> done_{false};
  std::atomic<bool> hurried_{false};
  AgentEnd end_;
  std::optional<int> returncode_;
  std::optional<std::string> errors_;
};

// What is left of a stream to stop: its agent (or none), and whatever still
// reads its output.
struct StopJob {
  std::unique_ptr<AgentProcess> process;
  std::unique_ptr<StreamOutput> output;
  std::chrono::steady_clock::time_point kill_at;  // SIGKILL then, if the leader lives
  // The leader ended by itself, and what is left of its group is stopped:
  // SIGKILL to the group at `kill_at` or once hurried, whatever the leader.
  bool leader_ended = false;
  std::shared_ptr<StopTicket> ticket;  // none: nobody waits for it
  // At interpreter exit: the descriptors are left open for the process's end,
  // since an event loop on another thread may still watch them.
  bool left_to_process_end = false;
};

// Sends SIGTERM (SIGKILL when `kill_at` has passed) here, then hands the rest
// to the stopper's thread; with no thread to be had, waits for it all here.
// The thread makes no interpreter call. In a forked child the parent's jobs
// are left alone: the child gets a stopper of its own.
void stop(StopJob job) noexcept;

// Waits until every stop handed over so far is done, or until `until`.
void wait_for_stopper(std::chrono::steady_clock::time_point until) noexcept;

}  // namespace vurda

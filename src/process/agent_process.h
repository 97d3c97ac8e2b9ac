// An agent started in a session and process group of its own, and the
// signals that reach it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/descriptor.h"
#include "lib/expected.h"
#include "lib/this_process.h"
#include "process/error_tail.h"
#include "process/launch_plan.h"

namespace vurda {

// What a look at the agent's end gave.
struct AgentEnd {
  bool ended = false;
  int status = 0;
  // The status is lost: someone else reaped the agent (the host ignores
  // SIGCHLD, or waits for any child itself).
  bool status_lost = false;
};

// The agent leads a group of its own, so that a stop reaches whatever it
// started too. Its standard output is a non-blocking pipe. Nothing here
// touches the interpreter, and nothing here waits: these calls may run with
// its lock released. The leader is reaped exactly once; until then its id,
// and so the group's id, cannot be reused, which makes every signal to the
// group safe, and each signal is sent only after a look that it is so.
class AgentProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // The object is made before the spawn, so that the agent is owned from the
  // moment it runs.
  [[nodiscard]] static Expected<std::unique_ptr<AgentProcess>> start(const LaunchPlan& plan);
  // fix_launch() and start() at once, for callers that fix nothing earlier.
  [[nodiscard]] static Expected<std::unique_ptr<AgentProcess>> start(const AgentLaunch& launch);

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // A leader still unreaped gets SIGKILL with its group; it is reaped if it
  // has ended by then. The stopper is the way to end one: it waits, this never does.
  ~AgentProcess();

  // The read end of its standard output, for the reader to own.
  [[nodiscard]] Descriptor take_output() noexcept { return std::move(output_); }
  // The leader's id while it is not reaped, else nothing.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept {
    return not_ours() ? std::nullopt : std::optional<pid_t>(pid_);
  }
  // Once reaped: the exit code, or minus the signal's number (see returncode.h).
  [[nodiscard]] std::optional<int> returncode() const noexcept { return returncode_; }

  // With ErrorRoute::capture: the descriptor to watch for reading (-1 once it
  // ended, or without capture), to be drained whenever it is readable, and
  // once more after the leader's end; the bytes kept so far.
  [[nodiscard]] int error_output() const noexcept { return errors_ ? errors_->descriptor() : -1; }
  DrainOutcome drain_errors() noexcept { return errors_ ? errors_->drain() : DrainOutcome{.end = true}; }
  // The last drain done: the pipe closed, the bytes kept.
  void close_errors() noexcept {
    if (errors_) {
      errors_->close();
    }
  }
  // With capture: every byte of it copied into `cassette` too.
  void record_errors_to(std::shared_ptr<CassetteWriter> cassette) noexcept {
    if (errors_) {
      errors_->record_to(std::move(cassette));
    }
  }
  // Nothing without capture.
  [[nodiscard]] std::optional<std::string> captured_errors() const {
    return errors_ ? std::optional<std::string>(errors_->bytes()) : std::nullopt;
  }
  // Whether the leader is no longer this process's to signal or reap: it was
  // reaped, or this is a process forked from the one that started it (a
  // forked child that exits stops nothing).
  [[nodiscard]] bool not_ours() const noexcept { return pid_ <= 0 || this_process() != owner_; }

  // A descriptor that becomes readable when the leader ends: a pidfd on Linux
  // 5.3 and later, a kqueue watching it on macOS; -1 where the system has
  // neither, and the end is looked for with has_ended().
  [[nodiscard]] int end_descriptor() const noexcept { return end_.get(); }
  // Whether the leader has ended, leaving it unreaped. An agent someone else
  // reaped has ended too.
  [[nodiscard]] bool has_ended() noexcept;
  // Reaps the leader if it has ended, without waiting.
  [[nodiscard]] AgentEnd try_reap() noexcept;
  // Sends `signal` to the leader and to its group, after a look that the
  // leader is still unreaped (it may have left the group, or its group may be
  // gone). Nothing once it is not ours.
  void signal_all(int signal) noexcept;

  // At interpreter exit: the descriptor of its end stays open for the
  // process's end, since an event loop on another thread may still watch it.
  void leave_descriptors_to_process_end() noexcept { descriptors_to_process_end_ = true; }

 private:
  AgentProcess() noexcept;
  // While the leader's id is still its own, before its reap: the keeper lets it go.
  void release_from_keeper() noexcept;
  // The leader is reaped with `status`, or lost to another reaper: the id is no longer ours.
  AgentEnd reaped_with(std::optional<int> status) noexcept;

  pid_t pid_ = -1;
  pid_t owner_;  // the process that started it
  Descriptor output_;
  Descriptor end_;
  std::optional<ErrorTail> errors_;
  bool kept_ = false;  // by the keeper, until just before the reap
  bool descriptors_to_process_end_ = false;
  std::optional<int> returncode_;
};

}  // namespace vurda

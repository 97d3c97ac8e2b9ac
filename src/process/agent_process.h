// An agent started in a process group of its own, and the ways to stop it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/descriptor.h"
#include "lib/expected.h"
#include "lib/this_process.h"
#include "process/error_tail.h"

namespace vurda {

// Where the agent's standard error goes.
enum class ErrorRoute : std::uint8_t {
  inherit,     // the host's
  capture,     // a pipe whose newest bytes an ErrorTail keeps
  discard,     // the null device
  descriptor,  // AgentLaunch::error_descriptor, the caller's
};

struct AgentLaunch {
  std::vector<std::string> arguments;  // after the program name
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> environment;  // "NAME=value" each; none inherits the host's
  ErrorRoute standard_error = ErrorRoute::inherit;
  int error_descriptor = -1;          // for ErrorRoute::descriptor; only borrowed
  std::vector<int> pass_descriptors;  // open in the agent besides 0, 1 and 2; no other is
  // When set, the agent's group is stopped if the host dies, SIGKILL after this grace.
  std::optional<std::chrono::milliseconds> stop_if_host_dies;
};

// What a look at the agent's end gave.
struct AgentEnd {
  bool ended = false;
  int status = 0;
  int error_number = 0;  // the wait failed
};

// The agent leads a group of its own, so that a stop reaches whatever it
// started too. Its standard output is a non-blocking pipe. Nothing here
// touches the interpreter: these calls may run with its lock released. The
// leader is reaped exactly once; until then its id, and so the group's id,
// cannot be reused, which makes every signal to the group safe.
class AgentProcess {
 public:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] static Expected<AgentProcess> start(const AgentLaunch& launch);

  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&& other) = delete;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // A leader still unreaped is killed with its group and reaped.
  ~AgentProcess();

  // The read end of its standard output, for the reader to own.
  [[nodiscard]] Descriptor take_output() noexcept { return std::move(output_); }
  // The leader's id while it is not reaped, else nothing.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept {
    return reaped() ? std::nullopt : std::optional<pid_t>(pid_);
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
  // Nothing without capture.
  [[nodiscard]] std::optional<std::string> captured_errors() const {
    return errors_ ? std::optional<std::string>(errors_->bytes()) : std::nullopt;
  }
  // Also in a process forked from the one that started the agent: only the
  // parent may signal or reap it, so a forked child that exits stops nothing.
  [[nodiscard]] bool reaped() const noexcept { return pid_ <= 0 || this_process() != owner_; }
  [[nodiscard]] std::optional<Clock::time_point> terminated_at() const noexcept { return terminated_at_; }

  // A descriptor that becomes readable when the leader ends (a pidfd, on
  // Linux 5.3 and later), or -1 where the system has none.
  [[nodiscard]] int end_descriptor() const noexcept { return end_.get(); }
  // Reaps the leader if it has ended, without waiting.
  [[nodiscard]] AgentEnd try_reap() noexcept;

  // SIGTERM to the group, the first time only.
  void terminate() noexcept;
  // Whether the leader has ended, leaving it unreaped.
  [[nodiscard]] bool leader_ended() noexcept;
  // At interpreter exit: the descriptor of its end stays open for the
  // process's end, since an event loop on another thread may still watch it.
  void leave_descriptors_to_process_end() noexcept { descriptors_to_process_end_ = true; }
  // SIGKILL to the group, then the leader reaped and the output closed.
  void kill_and_reap() noexcept;
  // SIGKILL to the group only, for when another thread may be waiting for the leader.
  void kill_group() const noexcept;

 private:
  AgentProcess(pid_t pid, Descriptor output, std::optional<ErrorTail> errors, bool kept) noexcept;
  // While the leader's id is still its own, before its reap: the keeper lets it go.
  void release_from_keeper() noexcept;
  // The leader is reaped with `status` (or its wait failed): the id is no longer ours.
  void reaped_with(std::optional<int> status) noexcept;

  pid_t pid_;
  pid_t owner_;  // the process that started it
  Descriptor output_;
  Descriptor end_;
  std::optional<ErrorTail> errors_;
  bool kept_;  // by the keeper, until just before the reap
  bool descriptors_to_process_end_ = false;
  std::optional<int> returncode_;
  std::optional<Clock::time_point> terminated_at_;
};

// Sleeps for `duration`, or less when a signal comes.
void nap(std::chrono::microseconds duration) noexcept;

}  // namespace vurda

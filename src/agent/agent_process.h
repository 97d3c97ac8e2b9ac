// An agent started in a process group of its own, and the ways to stop it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/descriptor.h"
#include "lib/expected.h"
#include "lib/this_process.h"

namespace vurda {

struct AgentLaunch {
  std::vector<std::string> arguments;  // after the program name
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> environment;  // "NAME=value" each; none inherits the host's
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
  // SIGKILL to the group, then the leader reaped and the output closed.
  void kill_and_reap() noexcept;
  // SIGKILL to the group only, for when another thread may be waiting for the leader.
  void kill_group() const noexcept;

 private:
  AgentProcess(pid_t pid, Descriptor output) noexcept;

  pid_t pid_;
  pid_t owner_;  // the process that started it
  Descriptor output_;
  Descriptor end_;
  std::optional<Clock::time_point> terminated_at_;
};

// Sleeps for `duration`, or less when a signal comes.
void nap(std::chrono::microseconds duration) noexcept;

}  // namespace vurda

#include "agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#ifdef __linux__
#include <sys/syscall.h>  // pidfd_open, which only Linux has
#endif

#include "agent/launch.h"

namespace vurda {

Expected<AgentProcess> AgentProcess::start(const AgentLaunch& launch) {
  std::string program = program_name();
  Expected<std::vector<char*>> argv = argument_vector(program, launch.arguments);
  if (!argv) {
    return std::move(argv).error();
  }
  std::vector<char*> envp;
  if (launch.environment) {
    envp.reserve(launch.environment->size() + 1);
    for (const std::string& entry : *launch.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    envp.push_back(nullptr);
  }

  const SpawnExtras extras{
      .own_process_group = true,
      .default_file_size_signal = true,
      .nonblocking_output = true,
      .working_directory = launch.working_directory ? launch.working_directory->c_str() : nullptr,
  };
  Expected<StartedAgent> started =
      start_agent(program, *argv, launch.environment ? envp.data() : host_environment(), extras);
  if (!started) {
    return std::move(started).error();
  }
  return AgentProcess(started->pid, std::move(started->output));
}

AgentProcess::AgentProcess(pid_t pid, Descriptor output) noexcept
    : pid_(pid), owner_(this_process()), output_(std::move(output)) {
#ifdef SYS_pidfd_open
  // Close-on-exec always; ENOSYS on older kernels, where the end is polled for.
  end_ = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
}

AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      owner_(other.owner_),
      output_(std::move(other.output_)),
      end_(std::move(other.end_)),
      terminated_at_(other.terminated_at_) {}

AgentProcess::~AgentProcess() {
  if (!reaped()) {
    kill_and_reap();
  }
}

AgentEnd AgentProcess::try_reap() noexcept {
  int status = 0;
  for (;;) {
    const pid_t found = ::waitpid(pid_, &status, WNOHANG);
    if (found == pid_) {
      pid_ = -1;
      end_.reset();
      return AgentEnd{.ended = true, .status = status};
    }
    if (found == 0) {
      return AgentEnd{};
    }
    if (errno != EINTR) {
      // Nothing is left to wait for (someone else reaped it): the id is no longer ours.
      const int error = errno;
      pid_ = -1;
      end_.reset();
      return AgentEnd{.ended = true, .error_number = error};
    }
  }
}

void AgentProcess::terminate() noexcept {
  if (reaped() || terminated_at_) {
    return;
  }
  (void)::killpg(pid_, SIGTERM);
  terminated_at_ = Clock::now();
}

bool AgentProcess::leader_ended() noexcept {
  if (reaped()) {
    return true;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) {
      return true;  // nothing to wait for: the reap below finds out
    }
  }
}

void AgentProcess::kill_and_reap() noexcept {
  output_.reset();
  if (reaped()) {
    return;
  }
  // Always, also when the leader has ended: no grandchild outlives the stop.
  (void)::killpg(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  end_.reset();
}

void AgentProcess::kill_group() const noexcept {
  if (!reaped()) {
    (void)::killpg(pid_, SIGKILL);
  }
}

void nap(std::chrono::microseconds duration) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds).count())};
  (void)::nanosleep(&request, nullptr);
}

}  // namespace vurda

#include "process/agent_process.h"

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

#include "lib/pipe.h"
#include "process/keeper_client.h"
#include "process/launch.h"
#include "process/returncode.h"
#include "process/start_gate.h"

namespace vurda {

namespace {

// The agent's standard error as the spawn takes it: the descriptor to put on
// its 2 (-1 for the host's), and the host's own end of a capture pipe.
struct ErrorWiring {
  int child_end = -1;
  Descriptor owned;     // the capture pipe's write end or the null device, closed once started
  Descriptor read_end;  // the capture pipe's, non-blocking
};

Expected<ErrorWiring> wire_errors(const AgentLaunch& launch) {
  ErrorWiring wiring;
  switch (launch.standard_error) {
    case ErrorRoute::inherit:
      break;
    case ErrorRoute::descriptor:
      wiring.child_end = launch.error_descriptor;
      break;
    case ErrorRoute::discard: {
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        return start_failure(errno);
      }
      wiring.owned = Descriptor(fd);
      wiring.child_end = fd;
      break;
    }
    case ErrorRoute::capture: {
      Pipe pipe;
      if (const int error = open_pipe(pipe); error != 0) {
        return start_failure(error);
      }
      if (const int error = make_nonblocking(pipe.read_end.get()); error != 0) {
        return start_failure(error);
      }
      wiring.child_end = pipe.write_end.get();
      wiring.owned = std::move(pipe.write_end);
      wiring.read_end = std::move(pipe.read_end);
      break;
    }
  }
  return wiring;
}

}  // namespace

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

  // A descriptor of the caller's that is not open fails here, before any
  // pipe of ours could take its number, and alike on every system.
  if (launch.standard_error == ErrorRoute::descriptor && ::fcntl(launch.error_descriptor, F_GETFD) < 0) {
    return start_failure(errno);
  }
  for (const int fd : launch.pass_descriptors) {
    if (::fcntl(fd, F_GETFD) < 0) {
      return start_failure(errno);
    }
  }
  Expected<ErrorWiring> error_wiring = wire_errors(launch);
  if (!error_wiring) {
    return std::move(error_wiring).error();
  }
  // A kept agent runs only once the keeper holds its group: it is started
  // through a gate, opened once the spawn has returned its id.
  std::optional<StartGate> gate;
  std::vector<char*> gated_argv;
  std::vector<int> passed = launch.pass_descriptors;
  if (launch.stop_if_host_dies) {
    Expected<StartGate> prepared = StartGate::prepare(program, *launch.stop_if_host_dies);
    if (!prepared) {
      return std::move(prepared).error();
    }
    gate.emplace(std::move(*prepared));
    gated_argv = gate->argument_vector(*argv);
    passed.push_back(gate->child_descriptor());
  }
  const SpawnExtras extras{
      .own_process_group = true,
      .default_file_size_signal = true,
      .nonblocking_output = true,
      .working_directory = launch.working_directory ? launch.working_directory->c_str() : nullptr,
      .standard_error = error_wiring->child_end,
      .close_other_descriptors = true,
      .pass_descriptors = passed,
  };
  Expected<StartedAgent> started = start_agent(gate ? gate->program() : program, gate ? gated_argv : *argv,
                                               launch.environment ? envp.data() : host_environment(), extras);
  if (!started) {
    return std::move(started).error();
  }
  if (gate) {
    if (Expected<void> opened = gate->open(started->pid); !opened) {
      return std::move(opened).error();
    }
  }
  std::optional<ErrorTail> errors;
  if (error_wiring->read_end.is_open()) {
    errors.emplace(std::move(error_wiring->read_end));
  }
  const bool kept = gate.has_value();
  // The child's end of an error pipe or the null device closes here.
  return AgentProcess(started->pid, std::move(started->output), std::move(errors), kept);
}

AgentProcess::AgentProcess(pid_t pid, Descriptor output, std::optional<ErrorTail> errors, bool kept) noexcept
    : pid_(pid), owner_(this_process()), output_(std::move(output)), errors_(std::move(errors)), kept_(kept) {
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
      errors_(std::move(other.errors_)),
      kept_(std::exchange(other.kept_, false)),
      descriptors_to_process_end_(other.descriptors_to_process_end_),
      returncode_(other.returncode_),
      terminated_at_(other.terminated_at_) {}

void AgentProcess::release_from_keeper() noexcept {
  if (kept_) {
    forget_group(pid_);
    kept_ = false;
  }
}

void AgentProcess::reaped_with(std::optional<int> status) noexcept {
  release_from_keeper();
  if (status) {
    returncode_ = returncode_of(*status);
  }
  pid_ = -1;
  if (!descriptors_to_process_end_) {
    end_.reset();
  }
}

AgentProcess::~AgentProcess() {
  if (!reaped()) {
    kill_and_reap();
  }
}

AgentEnd AgentProcess::try_reap() noexcept {
  if (kept_ && !reaped()) {
    if (!leader_ended()) {
      return AgentEnd{};
    }
    release_from_keeper();
  }
  int status = 0;
  for (;;) {
    const pid_t found = ::waitpid(pid_, &status, WNOHANG);
    if (found == pid_) {
      reaped_with(status);
      return AgentEnd{.ended = true, .status = status};
    }
    if (found == 0) {
      return AgentEnd{};
    }
    if (errno != EINTR) {
      // Nothing is left to wait for (someone else reaped it): the id is no longer ours.
      const int error = errno;
      reaped_with(std::nullopt);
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
  release_from_keeper();
  int status = 0;
  pid_t found = 0;
  while ((found = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_with(found == pid_ ? std::optional<int>(status) : std::nullopt);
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

#include "process/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __linux__
#include <sys/syscall.h>  // pidfd_open, which only Linux has
#endif
#ifdef __APPLE__
#include <sys/event.h>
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

Expected<ErrorWiring> wire_errors(const LaunchPlan& plan) {
  ErrorWiring wiring;
  switch (plan.standard_error) {
    case ErrorRoute::inherit:
      break;
    case ErrorRoute::descriptor:
      wiring.child_end = plan.error_copy.get();
      break;
    case ErrorRoute::discard: {
      wiring.owned = above_standard_streams(Descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
      if (!wiring.owned.is_open()) {
        return start_failure(errno);
      }
      wiring.child_end = wiring.owned.get();
      break;
    }
    case ErrorRoute::capture: {
      Pipe pipe;
      if (const int error = open_pipe(pipe); error != 0) {
        return start_failure(error);
      }
      pipe.write_end = above_standard_streams(std::move(pipe.write_end));
      if (!pipe.write_end.is_open()) {
        return start_failure(errno);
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

// A descriptor readable once `pid` has ended, or -1.
Descriptor watch_end_of(pid_t pid) noexcept {
#if defined(SYS_pidfd_open)
  // Close-on-exec always; ENOSYS on older kernels, where the end is looked for.
  return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#elif defined(__APPLE__)
  // A kqueue is not inherited by a forked child, and is readable while an
  // event waits in it: the exit's stays, since nobody takes it out.
  Descriptor queue(::kqueue());
  if (!queue.is_open()) {
    return queue;
  }
  struct kevent change{};
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    queue.reset();  // ended already, or no room: looked for instead
  }
  return queue;
#else
  (void)pid;
  return Descriptor();
#endif
}

}  // namespace

AgentProcess::AgentProcess() noexcept : owner_(this_process()) {}

Expected<std::unique_ptr<AgentProcess>> AgentProcess::start(const AgentLaunch& launch) {
  return start(fix_launch(launch));
}

Expected<std::unique_ptr<AgentProcess>> AgentProcess::start(const LaunchPlan& plan) {
  if (plan.refused) {
    return *plan.refused;
  }
  std::string program = plan.program_name;
  Expected<std::vector<char*>> argv = argument_vector(program, plan.arguments);
  if (!argv) {
    return std::move(argv).error();
  }
  std::vector<char*> envp;
  envp.reserve(static_cast<std::size_t>(std::count(plan.environment.begin(), plan.environment.end(), '\0')) + 1);
  // posix_spawn takes char* const[] but does not write through it.
  char* const block = const_cast<char*>(plan.environment.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  for (std::size_t at = 0; at < plan.environment.size(); at += std::strlen(block + at) + 1) {
    envp.push_back(block + at);
  }
  envp.push_back(nullptr);
  std::vector<ChildCopy> copies;
  copies.reserve(plan.passed.size() + 1);
  for (const PassedDescriptor& each : plan.passed) {
    copies.push_back(ChildCopy{each.copy.get(), each.target});
  }
  Expected<ErrorWiring> error_wiring = wire_errors(plan);
  if (!error_wiring) {
    return std::move(error_wiring).error();
  }
  // A kept agent runs only once the keeper holds its group: it is started
  // through a gate, opened once the spawn has returned its id. The gate's
  // descriptor is put in place first, on a number that no copy comes from or
  // goes to, so that none lands on it and it lands on none.
  std::optional<StartGate> gate;
  std::vector<char*> gated_argv;
  if (plan.stop_if_host_dies) {
    Expected<StartGate> prepared = StartGate::prepare(plan.program_path, *plan.stop_if_host_dies);
    if (!prepared) {
      return std::move(prepared).error();
    }
    gate.emplace(std::move(*prepared));
    int number = STDERR_FILENO + 1;
    const auto taken = [&](int fd) {
      return fd == gate->child_descriptor() || std::any_of(copies.begin(), copies.end(), [fd](const ChildCopy& each) {
               return each.source == fd || each.target == fd;
             });
    };
    while (taken(number)) {
      ++number;
    }
    gate->place_in_child(number);
    gated_argv = gate->argument_vector(*argv);
    // First of the copies: put in place before any other is.
    copies.push_back(ChildCopy{gate->child_descriptor(), number});
    std::rotate(copies.begin(), copies.end() - 1, copies.end());
  }
  std::unique_ptr<AgentProcess> process(new AgentProcess());
  if (error_wiring->read_end.is_open()) {
    process->errors_.emplace(std::move(error_wiring->read_end));
  }
  const SpawnExtras extras{
      .own_session = true,
      .clean_signals = true,
      .program_is_path = true,
      .nonblocking_output = true,
      .working_directory = plan.working_directory ? plan.working_directory->c_str() : nullptr,
      .standard_error = error_wiring->child_end,
      .close_other_descriptors = true,
      .pass_descriptors = copies,
  };
  Expected<StartedAgent> started =
      start_agent(gate ? gate->program() : plan.program_path, gate ? gated_argv : *argv, envp.data(), extras);
  if (!started) {
    return std::move(started).error();
  }
  process->pid_ = started->pid;
  process->output_ = std::move(started->output);
  process->end_ = watch_end_of(started->pid);
  if (gate) {
    if (Expected<void> opened = gate->open(started->pid); !opened) {
      process->pid_ = -1;  // the gate reaped it: it never ran the agent
      return std::move(opened).error();
    }
    process->kept_ = true;
  }
  // The child's end of an error pipe or the null device closes here.
  return process;
}

void AgentProcess::release_from_keeper() noexcept {
  if (kept_) {
    forget_group(pid_);
    kept_ = false;
  }
}

AgentEnd AgentProcess::reaped_with(std::optional<int> status) noexcept {
  release_from_keeper();
  AgentEnd end{.ended = true, .status_lost = !status.has_value()};
  if (status) {
    returncode_ = returncode_of(*status);
    end.status = *status;
  }
  pid_ = -1;
  if (!descriptors_to_process_end_) {
    end_.reset();
  }
  return end;
}

AgentProcess::~AgentProcess() {
  if (!not_ours()) {
    signal_all(SIGKILL);
    (void)try_reap();
  }
}

AgentEnd AgentProcess::try_reap() noexcept {
  if (not_ours()) {
    return AgentEnd{.ended = true, .status_lost = !returncode_.has_value()};
  }
  // The keeper lets the group go while the leader's id is still its own,
  // before the reap that frees the id.
  if (kept_) {
    if (!has_ended()) {
      return AgentEnd{};
    }
    if (not_ours()) {
      return AgentEnd{.ended = true, .status_lost = true};
    }
    release_from_keeper();
  }
  int status = 0;
  for (;;) {
    const pid_t found = ::waitpid(pid_, &status, WNOHANG);
    if (found == pid_) {
      return reaped_with(status);
    }
    if (found == 0) {
      return AgentEnd{};
    }
    if (errno != EINTR) {
      // Nothing is left to wait for (someone else reaped it): the id is no longer ours.
      return reaped_with(std::nullopt);
    }
  }
}

bool AgentProcess::has_ended() noexcept {
  if (not_ours()) {
    return true;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) {
      // Someone else reaped it: the id is no longer ours, nor is the status.
      (void)reaped_with(std::nullopt);
      return true;
    }
  }
}

void AgentProcess::signal_all(int signal) noexcept {
  // A leader that has ended but is not reaped still holds its id, and its
  // group's; one that someone else reaped holds neither.
  const bool ended = has_ended();
  if (not_ours()) {
    return;
  }
  // A leader that left its group gets its own: one signal each, never two.
  if (!ended && ::getpgid(pid_) != pid_) {
    (void)::kill(pid_, signal);
  }
  (void)::killpg(pid_, signal);
}

}  // namespace vurda

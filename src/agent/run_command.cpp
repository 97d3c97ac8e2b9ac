#include "agent/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/descriptor.h"
#include "agent/exit_status.h"
#include "agent/messages.h"
#include "agent/os_error.h"
#include "lib/utf8.h"

#ifdef __APPLE__
#include <crt_externs.h>
#define VURDA_ENVIRON (*_NSGetEnviron())
#else
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)
#define VURDA_ENVIRON environ
#endif

namespace vurda {
namespace {

// Large enough that a fast agent costs few reads, small enough that the
// buffer, reused for every read, stays in the processor's nearest caches.
constexpr std::size_t read_chunk = std::size_t{1} << 16;

#ifdef F_SETPIPE_SZ
// The pipe's capacity asked for where the system lets it be set: a large
// output then crosses in fewer, larger pieces, with fewer wake-ups of the
// agent and of the reader. 1 MiB is what an unprivileged process may ask for.
constexpr int pipe_capacity = 1 << 20;
#endif

ModuleError start_failure(std::string_view reason) { return agent_error(AgentError::start_failure, reason); }
ModuleError start_failure(int error_number) { return start_failure(os_error_text(error_number)); }

std::string program_name() {
  const char* chosen = std::getenv("VURDA_BIN");
  if (chosen == nullptr || !is_valid_utf8(chosen)) {
    return std::string(agent_name);
  }
  return chosen;
}

Expected<Descriptor> open_null_device() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return start_failure(errno);
  }
  return Descriptor(fd);
}

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

Expected<Pipe> open_pipe() {
  int fds[2];
#ifdef VURDA_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return start_failure(errno);
  }
  Pipe pipe{Descriptor(fds[0]), Descriptor(fds[1])};
#else
  if (::pipe(fds) != 0) {
    return start_failure(errno);
  }
  Pipe pipe{Descriptor(fds[0]), Descriptor(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return start_failure(errno);
    }
  }
#endif
#ifdef F_SETPIPE_SZ
  // Only a hint: the default capacity serves as well, just more slowly.
  (void)::fcntl(pipe.read_end.get(), F_SETPIPE_SZ, pipe_capacity);
#endif
  return pipe;
}

// posix_spawn's attribute and file-action records, released when dropped.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
    if (attributes_ready_) {
      posix_spawnattr_destroy(&attributes_);
    }
  }

  // Standard input from `null_device`, standard output into `output`,
  // standard error left alone, SIGPIPE back to its default action. Returns 0
  // or an error number.
  int prepare(int null_device, int output) {
    if (int error = posix_spawn_file_actions_init(&actions_); error != 0) {
      return error;
    }
    actions_ready_ = true;
    if (int error = posix_spawn_file_actions_adddup2(&actions_, null_device, STDIN_FILENO); error != 0) {
      return error;
    }
    if (int error = posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO); error != 0) {
      return error;
    }
    if (int error = posix_spawnattr_init(&attributes_); error != 0) {
      return error;
    }
    attributes_ready_ = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int error = posix_spawnattr_setsigdefault(&attributes_, &defaults); error != 0) {
      return error;
    }
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

struct WaitOutcome {
  int status;
  int error_number;  // 0 when the wait succeeded
};

// Waits for the child to end, repeating interrupted waits.
WaitOutcome wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return {0, errno};
    }
  }
  return {status, 0};
}

// Reaps the child if the call leaves early (memory ran out in the sink), so
// that no zombie stays behind; the read end goes first so the child cannot
// block on a full pipe.
class ChildGuard {
 public:
  ChildGuard(pid_t child, Descriptor& read_end) : child_(child), read_end_(read_end) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (child_ > 0) {
      read_end_.reset();
      (void)wait_for(child_);
    }
  }
  // The caller waits for the child itself from now on.
  pid_t take() noexcept { return std::exchange(child_, -1); }

 private:
  pid_t child_;
  Descriptor& read_end_;
};

// Reads to end of file, handing each piece to `sink`. Returns 0 or the error
// number of a failed read.
int read_all(int fd, OutputSink& sink) {
  const std::unique_ptr<char[]> buffer(new char[read_chunk]);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.get(), read_chunk);
    if (count > 0) {
      sink.receive(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
    } else if (count == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

Expected<void> run_command(std::span<const std::string> arguments, OutputSink& sink) {
  std::string program = program_name();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(program.data());
  for (const std::string& argument : arguments) {
    // posix_spawnp takes char* const[] but does not write through it.
    argv.push_back(const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  argv.push_back(nullptr);
  const auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holds_nul(program) || std::any_of(arguments.begin(), arguments.end(), holds_nul)) {
    return start_failure(agent_detail(AgentDetail::nul_byte));
  }

  Expected<Descriptor> null_device = open_null_device();
  if (!null_device) {
    return std::move(null_device).error();
  }
  Expected<Pipe> pipe = open_pipe();
  if (!pipe) {
    return std::move(pipe).error();
  }

  pid_t child = 0;
  {
    SpawnSetup setup;
    int error = setup.prepare(null_device->get(), pipe->write_end.get());
    if (error == 0) {
      error = posix_spawnp(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), VURDA_ENVIRON);
    }
    if (error != 0) {
      return start_failure(error);
    }
  }
  // Only the child, and what inherits from it, may hold the write end now:
  // end of file comes when they have all closed it.
  null_device->reset();
  pipe->write_end.reset();

  ChildGuard guard(child, pipe->read_end);
  const int read_error = read_all(pipe->read_end.get(), sink);
  pipe->read_end.reset();
  const WaitOutcome waited = wait_for(guard.take());
  if (read_error != 0) {
    return ModuleError::internal_fault(agent_detail(AgentDetail::read_failed, {os_error_text(read_error)}));
  }
  if (waited.error_number != 0) {
    return start_failure(waited.error_number);
  }
  if (waited.status != 0) {
    return agent_error(AgentError::exit_failure, exit_status_text(waited.status));
  }
  return {};
}

}  // namespace vurda

#include "process/run_command.h"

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

#include "lib/descriptor.h"
#include "lib/utf8.h"
#include "messages/exit_status.h"
#include "messages/messages.h"
#include "messages/os_error.h"
#include "process/launch.h"

namespace vurda {
namespace {

// Large enough that a fast agent costs few reads (and few turns of the
// pipe's lock against its writes), small enough that the buffer, reused for
// every read, stays in the processor's second-level cache.
constexpr std::size_t read_chunk = std::size_t{1} << 18;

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
  Expected<std::vector<char*>> argv = argument_vector(program, arguments);
  if (!argv) {
    return std::move(argv).error();
  }

  Expected<StartedAgent> started = start_agent(program, *argv, host_environment());
  if (!started) {
    return std::move(started).error();
  }
  ChildGuard guard(started->pid, started->output);
  const int read_error = read_all(started->output.get(), sink);
  started->output.reset();
  const WaitOutcome waited = wait_for(guard.take());
  if (read_error != 0) {
    return Failure::internal_fault(agent_detail(AgentDetail::read_failed, {os_error_text(read_error)}));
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

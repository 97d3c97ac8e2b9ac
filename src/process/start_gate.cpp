// A forked child of the host (os.fork, multiprocessing) must not hold a
// gate's socket: the host learns that the agent runs from the end of file
// that the agent's exec gives, and a gate learns that its host died from the
// same. Each gate's descriptors are listed while they are open, and a fork
// handler closes them in the child.
#include "process/start_gate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lib/pipe.h"
#include "messages/messages.h"
#include "messages/os_error.h"
#include "process/keeper_client.h"
#include "process/keeper_protocol.h"
#include "process/launch.h"

namespace vurda {
namespace {

std::mutex open_gates_mutex;
std::vector<int>* open_gates = nullptr;  // never freed: a fork may copy it at any time

// A new socket pair whose child end lies above the standard streams (which
// the spawn replaces), listed before a fork could copy it; 0, or the error number.
int open_listed_pair(Descriptor& host_end, Descriptor& child_end) {
  const std::lock_guard<std::mutex> lock(open_gates_mutex);
  if (open_gates == nullptr) {
    open_gates = new std::vector<int>;
  }
  if (const int error = open_socket_pair(host_end, child_end); error != 0) {
    return error;
  }
  if (child_end.get() <= STDERR_FILENO) {
    Descriptor moved(::fcntl(child_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved.is_open()) {
      return errno;
    }
    child_end = std::move(moved);
  }
  open_gates->push_back(host_end.get());
  open_gates->push_back(child_end.get());
  return 0;
}

// Closes a listed end, with the list's lock held: no fork copies it meanwhile.
void close_listed(Descriptor& end) noexcept {
  if (!end.is_open()) {
    return;
  }
  const std::lock_guard<std::mutex> lock(open_gates_mutex);
  if (open_gates != nullptr) {
    open_gates->erase(std::remove(open_gates->begin(), open_gates->end(), end.get()), open_gates->end());
  }
  end.reset();
}

void before_fork() noexcept { open_gates_mutex.lock(); }
void after_fork_in_parent() noexcept { open_gates_mutex.unlock(); }
void after_fork_in_child() noexcept {
  if (open_gates != nullptr) {
    for (const int fd : *open_gates) {
      ::close(fd);  // copies made by this very fork
    }
    open_gates->clear();
  }
  open_gates_mutex.unlock();
}

void register_fork_handlers() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { (void)::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

Failure keeper_failure(int error_number) {
  return start_failure(agent_detail(AgentDetail::no_keeper, {os_error_text(error_number)}));
}

// Reaps the gate's process, which ends at once once its gate is closed.
void reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Expected<StartGate> StartGate::prepare(const std::string& file, std::chrono::milliseconds grace) {
  register_fork_handlers();
  if (const int error = ensure_keeper(); error != 0) {
    return keeper_failure(error);
  }
  Descriptor host_end;
  Descriptor child_end;
  if (const int error = open_listed_pair(host_end, child_end); error != 0) {
    return start_failure(error);
  }
  // The file to execute, a path (the lookup along PATH was the call's),
  // which the agent's argument zero need not name.
  std::vector<std::string> arguments{keeper_protocol::gate_role, std::to_string(child_end.get()),
                                     keeper_protocol::exact_file, file};
  return StartGate(std::move(host_end), std::move(child_end), std::move(arguments), grace);
}

StartGate::StartGate(Descriptor host_end, Descriptor child_end, std::vector<std::string> arguments,
                     std::chrono::milliseconds grace) noexcept
    : host_end_(std::move(host_end)),
      child_end_(std::move(child_end)),
      child_number_(child_end_.get()),
      arguments_(std::move(arguments)),
      grace_(grace) {}

StartGate::~StartGate() {
  close_listed(host_end_);
  close_listed(child_end_);
}

const std::string& StartGate::program() const noexcept { return keeper_program(); }

void StartGate::place_in_child(int number) {
  child_number_ = number;
  arguments_[1] = std::to_string(number);
}

std::vector<char*> StartGate::argument_vector(const std::vector<char*>& argv) {
  std::vector<char*> gated;
  gated.reserve(arguments_.size() + argv.size() + 2);
  gated.push_back(const_cast<char*>(keeper_program().c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  for (std::string& argument : arguments_) {
    gated.push_back(argument.data());
  }
  // Then the agent's own vector from its argument zero.
  gated.insert(gated.end(), argv.begin(), argv.end());
  return gated;
}

Expected<void> StartGate::open(pid_t pid) {
  close_listed(child_end_);
  const int kept = keep_group(pid, grace_);
  if (kept == 0) {
#ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL;  // a gate that was killed is no SIGPIPE here
#else
    constexpr int flags = 0;  // SO_NOSIGPIPE is set on the socket
#endif
    const char byte = keeper_protocol::open_gate;
    while (::send(host_end_.get(), &byte, 1, flags) < 0 && errno == EINTR) {
    }
  }
  // End of file once the agent runs (the exec closed the gate's end) or once
  // the gate, shut for good, has ended; or the exec's error number.
  std::int32_t reported = 0;
  std::size_t have = 0;
  while (kept == 0 && have < sizeof reported) {
    const ssize_t count = ::read(host_end_.get(), reinterpret_cast<char*>(&reported) + have, sizeof reported - have);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    have += static_cast<std::size_t>(count);
  }
  close_listed(host_end_);
  if (kept == 0 && have < sizeof reported) {
    return {};
  }
  if (kept == 0) {
    forget_group(pid);
  }
  reap(pid);  // its gate shut or its exec failed: it ends at once
  return kept != 0 ? keeper_failure(kept) : start_failure(static_cast<int>(reported));
}

}  // namespace vurda

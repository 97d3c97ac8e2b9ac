// The gate holds one end of a socket whose other end only the host has. It
// waits for the byte that opens it, which the host writes once the keeper
// has the group; end of file (the host died first, or gave up the start)
// ends it without running anything. Opened, it executes the agent with
// exactly the argument vector and environment it was given; the socket
// closes on that exec, which tells the host the agent runs. If the exec
// fails, its error number goes back instead.
#include "programs/keeper/gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process/keeper_protocol.h"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace vurda::keeper {
namespace {

using keeper_protocol::exact_file;
using keeper_protocol::gate_not_opened;
using keeper_protocol::open_gate;

// Reads `size` bytes; false at end of file or on an error.
bool read_whole(int fd, void* into, std::size_t size) noexcept {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t count = ::read(fd, static_cast<char*>(into) + have, size - have);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    have += static_cast<std::size_t>(count);
  }
  return true;
}

bool opened(int gate) noexcept {
  char byte = 0;
  return read_whole(gate, &byte, 1) && byte == open_gate;
}

}  // namespace

int pass_gate(int count, char** arguments) noexcept {
  if (count < 4) {
    return gate_not_opened;
  }
  const int gate = std::atoi(arguments[0]);
  // The agent must not inherit it.
  if (::fcntl(gate, F_SETFD, FD_CLOEXEC) != 0 || !opened(gate)) {
    return gate_not_opened;
  }
  int error = EINVAL;
  if (std::strcmp(arguments[1], exact_file) == 0) {
    ::execve(arguments[2], arguments + 3, environ);
    error = errno;
  }
  const auto reported = static_cast<std::int32_t>(error);
  while (::write(gate, &reported, sizeof reported) < 0 && errno == EINTR) {
  }
  return gate_not_opened;
}

}  // namespace vurda::keeper

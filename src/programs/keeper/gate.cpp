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
using keeper_protocol::search_path;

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

// As the path-searching spawn does: each directory of `path` in turn (an
// empty one is the working directory), going on past one where the file is
// missing or may not be run; the error of the last try that mattered.
int execute_along(const char* path, const char* file, char** argv) noexcept {
  if (*file == '\0') {
    return ENOENT;
  }
  if (std::strchr(file, '/') != nullptr) {
    ::execve(file, argv, environ);
    return errno;
  }
  const std::size_t file_length = std::strlen(file);
  int error = ENOENT;
  bool denied = false;
  for (const char* start = path;; ++start) {
    const char* end = std::strchr(start, ':');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
    char* candidate = static_cast<char*>(std::malloc(length + file_length + 2));
    if (candidate == nullptr) {
      return ENOMEM;
    }
    std::size_t at = 0;
    if (length > 0) {
      std::memcpy(candidate, start, length);  // NOLINT(bugprone-not-null-terminated-result): the name follows
      at = length;
      candidate[at++] = '/';
    }
    std::memcpy(candidate + at, file, file_length + 1);
    ::execve(candidate, argv, environ);
    error = errno;
    std::free(candidate);
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      return error;
    }
    if (end == nullptr) {
      break;
    }
    start = end;
  }
  return denied ? EACCES : error;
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
  int error = 0;
  if (std::strcmp(arguments[1], exact_file) == 0) {
    ::execve(arguments[2], arguments + 3, environ);
    error = errno;
  } else if (std::strcmp(arguments[1], search_path) == 0 && count >= 5) {
    error = execute_along(arguments[2], arguments[3], arguments + 4);
  } else {
    error = EINVAL;
  }
  const auto reported = static_cast<std::int32_t>(error);
  while (::write(gate, &reported, sizeof reported) < 0 && errno == EINTR) {
  }
  return gate_not_opened;
}

}  // namespace vurda::keeper

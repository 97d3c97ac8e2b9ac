// Small children for the process tests: started with posix_spawn, waited for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "process/child_descriptors.h"

namespace vurda::testing {

// Starts `/bin/sh -c script` with `wiring` (in a group of its own when
// asked); the child's id, or -1.
inline pid_t start_shell(const std::string& script, const ChildDescriptors& wiring, bool own_group = false) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  short flags = 0;
  int error = add_descriptor_actions(actions, flags, wiring);
  if (own_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t child = -1;
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string text = script;
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  if (error == 0) {
    error = posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? child : -1;
}

// The raw wait status of `child`, or -1.
inline int wait_status(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// Everything readable from `fd` until end of file.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace vurda::testing

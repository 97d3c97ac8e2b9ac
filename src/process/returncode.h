// A raw wait status as subprocess reports it.
#pragma once

#include <sys/wait.h>

#include <optional>

namespace vurda {

// The exit code of a child that exited, minus the signal's number for one
// that a signal killed; nothing for a status that is no end (stopped,
// continued). Decoded with the system's own macros.
[[nodiscard]] inline std::optional<int> returncode_of(int status) noexcept {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return -WTERMSIG(status);
  }
  return std::nullopt;
}

}  // namespace vurda

// Exact watches on processes the keeper did not start: whether one has
// ended, and a signal that reaches it and never a process that reused its id.
#pragma once

#include <sys/types.h>

namespace vurda::keeper {

// Opened while `pid` is known to be alive and unreaped: from then on the
// watch stays on that process. Returns 0, or the error number.
[[nodiscard]] int watch_process(pid_t pid, int& watch) noexcept;
void drop_watch(pid_t pid, int watch) noexcept;

[[nodiscard]] bool has_ended(pid_t pid, int watch) noexcept;
// To the watched process only; nothing once it has ended.
void signal_process(pid_t pid, int watch, int signal) noexcept;

// A descriptor readable once the watched host has ended, or -1 where the
// system gives none (the host is then looked for every so often).
[[nodiscard]] int host_end_descriptor(pid_t host) noexcept;

}  // namespace vurda::keeper

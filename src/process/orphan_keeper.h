// Stops agents' process groups when the process that started them dies.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace vurda {

// A keeper process, one per host process, started on the first call: when
// the host dies, however it dies (SIGKILL, the OOM killer, a crash), the
// keeper sends SIGTERM to every group still kept, SIGKILL to each after its
// grace, and ends. It also ends, stopping what is kept, when the host exits.
//
// Call keep_group() right after a group's leader is started, and
// forget_group() once it is reaped (the group's id is free for reuse from
// then on). Both block only for a write of a few bytes to the keeper (and,
// the first time, for the keeper's start), so they may run with the
// interpreter lock released; they are safe from any thread. A forked child
// of the host gets a keeper of its own on its first keep_group().
//
// Returns 0, or the error number that left the group without a keeper.
[[nodiscard]] int keep_group(pid_t group, std::chrono::milliseconds grace) noexcept;
void forget_group(pid_t group) noexcept;

}  // namespace vurda

// The keeping role: stops the kept agents' groups once the host has ended.
#pragma once

#include <sys/types.h>

namespace vurda::keeper {

// Runs as the host's keeper, its socket on keeper_protocol::keeper_socket;
// returns the program's exit status.
[[nodiscard]] int keep_for(pid_t host) noexcept;

}  // namespace vurda::keeper

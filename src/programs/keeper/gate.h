// The gate role: the agent's first program, which runs it only once the
// host has handed its group to the keeper.
#pragma once

namespace vurda::keeper {

// `arguments`: FD, then "exact" FILE (a path, found along PATH by the host at
// the call), then the agent's argument vector. Returns only when the agent was not run: the exit status.
[[nodiscard]] int pass_gate(int count, char** arguments) noexcept;

}  // namespace vurda::keeper

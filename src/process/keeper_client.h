// The host's side of its keeper: the program that stops the agents' groups
// once the host has ended, however it ends (SIGKILL, the OOM killer, a crash).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vurda {

// Where the keeper program is: set once, when the module is initialised, as
// the file `name` in the folder of the file that holds the code at `address`
// (the extension's own). use_keeper_program() names it outright.
void find_keeper_program_beside(const void* address, const char* name);
void use_keeper_program(std::string path);
[[nodiscard]] const std::string& keeper_program() noexcept;

// Starts this process's keeper unless it runs. Returns 0, or the error number
// of the start (RLIMIT_NPROC's EAGAIN, a missing program's ENOENT).
[[nodiscard]] int ensure_keeper() noexcept;

// Hands the group led by `leader` (started, and surely alive: waiting at its
// gate) to the keeper: SIGTERM if the host ends, SIGKILL after `grace`. The
// group is the keeper's on return, before the keeper has even read it.
// Returns 0, or the error number that left it unkept. Should the keeper die
// later, a new one takes every group not yet forgotten.
[[nodiscard]] int keep_group(pid_t leader, std::chrono::milliseconds grace) noexcept;

// Once the leader has ended and before it is reaped (while its id is still
// its own): the keeper lets the group go.
void forget_group(pid_t leader) noexcept;

}  // namespace vurda

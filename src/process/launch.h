// The pieces of starting the agent that every way of driving it shares.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "lib/descriptor.h"
#include "lib/expected.h"
#include "process/child_descriptors.h"

namespace vurda {

// "failed to execute codex: " and the reason, or the OS-error text of a number.
[[nodiscard]] Failure start_failure(const std::string& reason);
[[nodiscard]] Failure start_failure(int error_number);

// VURDA_BIN when it is set and UTF-8, else "codex".
[[nodiscard]] std::string program_name();

// The program name and then the arguments, null-terminated, pointing into
// the texts given; fails when any of them holds a NUL byte.
[[nodiscard]] Expected<std::vector<char*>> argument_vector(std::string& program,
                                                           std::span<const std::string> arguments);

// What a start may add to the plain one.
struct SpawnExtras {
  bool own_process_group = false;  // a group of its own, with the child's id
  // A session of its own (and so a group), where the C library can give one;
  // else a group of its own.
  bool own_session = false;
  // An empty signal mask and every signal at its default action, whatever
  // the starting thread blocks and the host ignores.
  bool clean_signals = false;
  bool program_is_path = false;     // started as it is, without a search along PATH
  bool nonblocking_output = false;  // reads of the output never block
  const char* working_directory = nullptr;
  int standard_error = -1;               // put on the child's 2; -1 leaves it the host's
  bool close_other_descriptors = false;  // the child gets 0, 1, 2 and `pass_descriptors` only
  std::span<const ChildCopy> pass_descriptors;
};

// A started agent: its process id and the read end of its standard output,
// the host's only descriptor of the pipe.
struct StartedAgent {
  pid_t pid;
  Descriptor output;
};

// Starts `program` (searched along PATH unless the extras say otherwise) with `argv` and `envp`: standard
// input the null device, standard output a new pipe, standard error the
// host's unless the extras say otherwise, SIGPIPE at its default action,
// and the extras. Fails with the
// start-failure message.
[[nodiscard]] Expected<StartedAgent> start_agent(const std::string& program, const std::vector<char*>& argv,
                                                 char** envp, const SpawnExtras& extras = {});

// A copy of `fd`, close-on-exec, numbered 3 or above, so that no action of a
// child's plan that fills 0, 1 or 2 can overwrite it; `fd` itself when it is
// 3 or above already. Closed (-1) with errno set on a failure.
[[nodiscard]] Descriptor above_standard_streams(Descriptor fd) noexcept;

// Whether this system's C library can start a child in another directory.
[[nodiscard]] bool can_change_directory() noexcept;

// The host's environment, as posix_spawn takes it.
[[nodiscard]] char** host_environment() noexcept;

}  // namespace vurda

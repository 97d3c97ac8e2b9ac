// The pieces of starting the agent that every way of driving it shares.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "lib/descriptor.h"
#include "lib/expected.h"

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
  bool own_process_group = false;         // a group of its own, with the child's id
  bool default_file_size_signal = false;  // SIGXFSZ back to its default action too
  bool nonblocking_output = false;        // reads of the output never block
  const char* working_directory = nullptr;
  int standard_error = -1;               // put on the child's 2; -1 leaves it the host's
  bool close_other_descriptors = false;  // the child gets 0, 1, 2 and `pass_descriptors` only
  std::span<const int> pass_descriptors;
};

// A started agent: its process id and the read end of its standard output,
// the host's only descriptor of the pipe.
struct StartedAgent {
  pid_t pid;
  Descriptor output;
};

// Starts `program` (searched along PATH) with `argv` and `envp`: standard
// input the null device, standard output a new pipe, standard error the
// host's unless the extras say otherwise, SIGPIPE at its default action,
// and the extras. Fails with the
// start-failure message.
[[nodiscard]] Expected<StartedAgent> start_agent(const std::string& program, const std::vector<char*>& argv,
                                                 char** envp, const SpawnExtras& extras = {});

// Whether this system's C library can start a child in another directory.
[[nodiscard]] bool can_change_directory() noexcept;

// The host's environment, as posix_spawn takes it.
[[nodiscard]] char** host_environment() noexcept;

}  // namespace vurda

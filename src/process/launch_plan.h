// Everything a stream's start needs, fixed on the caller's thread at the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/descriptor.h"
#include "lib/failure.h"

namespace vurda {

// Where the agent's standard error goes.
enum class ErrorRoute : std::uint8_t {
  inherit,     // the host's
  capture,     // a pipe whose newest bytes an ErrorTail keeps
  discard,     // the null device
  descriptor,  // AgentLaunch::error_descriptor, the caller's
};

// What the caller asked for: the host's descriptors only borrowed, the
// program and environment perhaps left to the host's.
struct AgentLaunch {
  std::vector<std::string> arguments;     // after the program name
  std::optional<std::string> executable;  // a path, or a name along PATH; none: VURDA_BIN, else "codex"
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::string>> environment;  // "NAME=value" each; none: the host's, as it is at the call
  ErrorRoute standard_error = ErrorRoute::inherit;
  int error_descriptor = -1;          // for ErrorRoute::descriptor; only borrowed
  std::vector<int> pass_descriptors;  // open in the agent besides 0, 1 and 2; no other is
};

// A descriptor of the caller's, copied: `copy` (close-on-exec, 3 or above) is
// put on `target` in the agent.
struct PassedDescriptor {
  Descriptor copy;
  int target = -1;
};

// The launch as it was at the call. Once made, a start reads nothing of the
// process's state: neither the environment, nor PATH, nor the caller's
// descriptors, which may change or close meanwhile.
struct LaunchPlan {
  std::string program_name;  // the agent's argument zero
  std::string program_path;  // the file started
  std::vector<std::string> arguments;
  // "NAME=value" entries, each ended by a NUL, one after another: one
  // allocation, whatever the environment's size.
  std::string environment;
  std::optional<std::string> working_directory;
  ErrorRoute standard_error = ErrorRoute::inherit;
  Descriptor error_copy;  // ErrorRoute::descriptor's, 3 or above
  std::vector<PassedDescriptor> passed;
  std::optional<std::chrono::milliseconds> stop_if_host_dies;
  // The start-failure this launch meets at once (a NUL byte, a program not
  // found, a descriptor not open); kept for the start to give.
  std::optional<Failure> refused;
};

// Fixes `launch` now. Reads the host's environment: call it where nothing
// else changes that (with the interpreter lock held).
[[nodiscard]] LaunchPlan fix_launch(const AgentLaunch& launch);

// The file that `name` starts: a name with a "/" as it is, else the first
// executable file of that name along `search_path` (":"-separated, an empty
// entry the working directory). 0, or ENOENT or EACCES as execvp gives them.
[[nodiscard]] int find_program(const std::string& name, const char* search_path, std::string& found);

}  // namespace vurda

// The pieces of starting the agent that every way of driving it shares.
#pragma once

#include <spawn.h>

#include <span>
#include <string>
#include <vector>

#include "agent/descriptor.h"
#include "lib/expected.h"

namespace vurda {

// "failed to execute codex: " and the reason, or the OS-error text of a number.
[[nodiscard]] ModuleError start_failure(const std::string& reason);
[[nodiscard]] ModuleError start_failure(int error_number);

// VURDA_BIN when it is set and UTF-8, else "codex".
[[nodiscard]] std::string program_name();

// The program name and then the arguments, null-terminated, pointing into
// the texts given; fails when any of them holds a NUL byte.
[[nodiscard]] Expected<std::vector<char*>> argument_vector(std::string& program,
                                                           std::span<const std::string> arguments);

[[nodiscard]] Expected<Descriptor> open_null_device();

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

// Both ends close-on-exec.
[[nodiscard]] Expected<Pipe> open_pipe();

// What a start may add to the plain one.
struct SpawnExtras {
  bool own_process_group = false;         // a group of its own, with the child's id
  bool default_file_size_signal = false;  // SIGXFSZ back to its default action too
  const char* working_directory = nullptr;
};

// posix_spawn's attribute and file-action records, released when dropped.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // Standard input from `null_device`, standard output into `output`,
  // standard error left alone, SIGPIPE back to its default action, and the
  // extras. Returns 0 or an error number.
  int prepare(int null_device, int output, const SpawnExtras& extras = {});

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// Whether this system's C library can start a child in another directory.
[[nodiscard]] bool can_change_directory() noexcept;

// The host's environment, as posix_spawn takes it.
[[nodiscard]] char** host_environment() noexcept;

}  // namespace vurda

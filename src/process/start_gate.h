// Starting an agent that runs only once the keeper holds its group: the
// spawn starts the keeper program in its gate role, which waits, and then
// executes the agent with the argument vector and environment fixed here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/descriptor.h"
#include "lib/expected.h"

namespace vurda {

class StartGate {
 public:
  // Before the spawn: the keeper runs (a start failure says why not), and
  // the gate's socket is open. `file` is the agent's program, a path found
  // at the call; `grace`, what the keeper waits between SIGTERM and SIGKILL.
  [[nodiscard]] static Expected<StartGate> prepare(const std::string& file, std::chrono::milliseconds grace);

  StartGate(StartGate&& other) noexcept = default;
  StartGate& operator=(StartGate&&) = delete;
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate();

  // What the spawn starts instead (an absolute path: no search), and its
  // argument vector: the gate's, then `argv`, the agent's, null-terminated.
  // Points into this gate and into `argv`.
  [[nodiscard]] const std::string& program() const noexcept;
  [[nodiscard]] std::vector<char*> argument_vector(const std::vector<char*>& argv);
  // To be put on child_number() in the child, besides 0, 1 and 2: its own
  // number unless place_in_child() names another, which the gate is told.
  [[nodiscard]] int child_descriptor() const noexcept { return child_end_.get(); }
  [[nodiscard]] int child_number() const noexcept { return child_number_; }
  void place_in_child(int number);

  // Right after the spawn returned `pid`: the keeper takes the group, then
  // the gate opens and the agent is executed. On a failure the gate is
  // closed (the agent never runs) and the gate's process reaped.
  [[nodiscard]] Expected<void> open(pid_t pid);

 private:
  StartGate(Descriptor host_end, Descriptor child_end, std::vector<std::string> arguments,
            std::chrono::milliseconds grace) noexcept;

  Descriptor host_end_;
  Descriptor child_end_;
  int child_number_;
  std::vector<std::string> arguments_;  // after the program: the role, the descriptor, how the file is found, the file
  std::chrono::milliseconds grace_;
};

}  // namespace vurda

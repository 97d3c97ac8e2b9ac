// The one place where the agent is started.
#pragma once

#include <span>
#include <string>

#include "agent/byte_buffer.h"
#include "lib/expected.h"

namespace vurda {

struct ProcessOutput {
  ByteBuffer standard_output;
  ByteBuffer standard_error;  // always empty: the agent's standard error is never captured
  int exit_status = 0;        // the raw wait status; 0 in every returned output
};

// Starts the program named by VURDA_BIN (else "codex") with `arguments`,
// standard input the null device, standard output captured, standard error
// inherited; reads to end of file and reaps it. Fails with a RuntimeError
// "failed to execute codex: ..." or "codex exited with ...".
[[nodiscard]] Expected<ProcessOutput> run_command(std::span<const std::string> arguments);

}  // namespace vurda

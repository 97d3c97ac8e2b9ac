// The one place where the agent is started.
#pragma once

#include <span>
#include <string>

#include "lib/expected.h"
#include "output/output_sink.h"

namespace vurda {

// Starts the program named by VURDA_BIN (else "codex") with `arguments`,
// standard input the null device, standard output into `sink`, standard error
// inherited; reads to end of file and reaps it. Fails with the start failure
// or the exit failure of messages/messages.h.
[[nodiscard]] Expected<void> run_command(std::span<const std::string> arguments, OutputSink& sink);

}  // namespace vurda

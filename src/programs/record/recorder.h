// The agent run as a child of vurda-record, its output copied into a cassette.
#pragma once

#include <string>
#include <vector>

#include "cassette/writer.h"

namespace vurda {

// Runs `program` (searched along PATH) with `arguments`, in this process's
// group, with this process's standard input; what it writes on its standard
// output and standard error is written on ours and into `cassette`, and the
// signals that end or interrupt a process are passed on to it. Then ends this
// process as the agent ended: its exit code, or its signal raised here.
// Returns only when the agent cannot start, with the exit status for that.
[[nodiscard]] int record_agent(const std::string& program, const std::vector<std::string>& arguments,
                               CassetteWriter& cassette);

}  // namespace vurda

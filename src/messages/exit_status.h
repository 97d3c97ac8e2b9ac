// The text of a raw wait status, as the runner's exit-failure message shows it.
#pragma once

#include <string>

namespace vurda {

// "exit status: N", "signal: N (SIGNAME)[ (core dumped)]",
// "stopped (not terminated) by signal: N (SIGNAME)" or "continued (WIFCONTINUED)".
[[nodiscard]] std::string exit_status_text(int status);

}  // namespace vurda

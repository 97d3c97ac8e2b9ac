// The text of an error number, as the runner's messages show it.
#pragma once

#include <string>

namespace vurda {

// The system's description of `error_number`, then " (os error N)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace vurda

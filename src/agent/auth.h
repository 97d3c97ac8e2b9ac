// The login operation.
#pragma once

#include <optional>
#include <string>

#include "lib/expected.h"

namespace vurda {

// Runs the agent's login step unless VURDA_SKIP_AUTH is "1". No provider given
// means "codex"; any provider but "codex" (ASCII case ignored) is refused.
[[nodiscard]] Expected<void> auth(const std::optional<std::string>& provider);

}  // namespace vurda

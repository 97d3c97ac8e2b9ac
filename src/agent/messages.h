// Every message the agent driver shows its caller: one code each, one table.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/module_error.h"

namespace vurda {

// The agent's name: the program started when VURDA_BIN names none, the one
// provider `auth` accepts, and the name every message below gives the agent,
// whatever program VURDA_BIN chose.
inline constexpr std::string_view agent_name = "codex";

enum class AgentError : std::uint8_t {
  start_failure,         // the agent could not be started or waited for
  exit_failure,          // it ended with a status other than 0
  invalid_utf8_output,   // its standard output is not UTF-8
  missing_result,        // no result event with a "result"
  invalid_fake_result,   // VURDA_FAKE_RESULT is not one JSON value
  unsupported_provider,  // auth for a provider other than the agent
};

// The error of `code`, its fixed text followed by `detail`.
[[nodiscard]] ModuleError agent_error(AgentError code, std::string_view detail = {});

}  // namespace vurda

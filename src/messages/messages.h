// Every message the agent driver shows its caller: one code each, one table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/failure.h"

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
  ran_too_long,          // a stream's agent outlived its timeout; {1} the seconds
  no_output_too_long,    // a stream's agent wrote nothing for its idle_timeout; {1} the seconds
  stream_busy,           // a second call into a stream while one is inside it
  stream_not_ended,      // a stream's result asked for before its end
  stream_no_result,      // a stream's result asked for after it failed or was closed
  stream_forked,         // a call into a stream from a process forked from the one that started it
};

// The error of `code`, its fixed text followed by `detail`.
[[nodiscard]] Failure agent_error(AgentError code, std::string_view detail = {});

// The texts that follow those of some errors.
enum class AgentDetail : std::uint8_t {
  nul_byte,         // an argument holds U+0000
  os_error,         // {0} the system's description, {1} the error number
  exit_status,      // {0} the exit code
  killed,           // {0} the signal number, {1} its name part, {2} the core part
  signal_name,      // {0} the signal's name
  core_dumped,      //
  stopped,          // {0} the signal number, {1} its name part
  continued,        //
  incomplete_utf8,  // {0} the index of the sequence's first byte
  invalid_utf8,     // {0} the bad sequence's length, {1} the index of its first byte
  read_failed,      // {0} the os error text; an internal fault's text
  no_keeper,        // {0} the os error text: no keeper could take the agent's group
};

// The text of `code`, its pieces filled in.
[[nodiscard]] std::string agent_detail(AgentDetail code, std::initializer_list<std::string_view> pieces = {});

}  // namespace vurda

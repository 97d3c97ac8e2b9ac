/*
 * Builds an agent error by using its code as an index into a constant table and joining that row's
 * text pieces, with the detail last.
 */
#include "agent/messages.h"

#include <array>
#include <string>

namespace vurda {
namespace {

// A message is `before`, the agent's name when `names_agent`, then `after`.
struct Message {
  ErrorClass error_class;
  std::string_view before;
  bool names_agent;
  std::string_view after;
};

// In the order of AgentError.
constexpr std::array<Message, 6> messages = {{
    {ErrorClass::runtime_error, "failed to execute ", true, ": "},
    {ErrorClass::runtime_error, "", true, " exited with "},
    {ErrorClass::runtime_error, "invalid UTF-8 output: ", false, ""},
    {ErrorClass::runtime_error, "", true, " output missing turn.result payload"},
    {ErrorClass::runtime_error, "invalid VURDA_FAKE_RESULT: ", false, ""},
    {ErrorClass::value_error, "Only the '", true, "' provider is currently supported."},
}};

}  // namespace

ModuleError agent_error(AgentError code, std::string_view detail) {
  // A code beyond the last row makes at() throw std::out_of_range rather than read past the table.
  const Message& message = messages.at(static_cast<std::size_t>(code));
  std::string text(message.before);
  if (message.names_agent) {
    text.append(agent_name);
  }
  // For exit_failure with detail "X" the text becomes "codex exited with X"; an empty detail adds
  // nothing.
  text.append(message.after).append(detail);
  return ModuleError::deferred(message.error_class, std::move(text));
}

}  // namespace vurda

/*
 * Holds the error class and wording for each AgentError in one table and builds a Failure from
 * them. The enum's value is the index into the table, so a new code needs its entry at the same
 * position in both.
 */
#include "messages/messages.h"

#include <array>
#include <string>

#include "lib/message.h"

namespace vurda {
namespace {

struct Message {
  ErrorClass error_class;
  std::string_view pattern;  // {0} the agent's name, {1} the detail
};

// In the order of AgentError.
constexpr std::array<Message, 12> messages = {{
    {ErrorClass::runtime_error, "failed to execute {0}: {1}"},
    {ErrorClass::runtime_error, "{0} exited with {1}"},
    {ErrorClass::runtime_error, "invalid UTF-8 output: {1}"},
    {ErrorClass::runtime_error, "{0} output missing turn.result payload"},
    {ErrorClass::runtime_error, "invalid VURDA_FAKE_RESULT: {1}"},
    {ErrorClass::value_error, "Only the '{0}' provider is currently supported."},
    {ErrorClass::timeout_error, "{0} ran longer than the timeout of {1} seconds"},
    {ErrorClass::timeout_error, "{0} wrote no output for {1} seconds (idle_timeout)"},
    {ErrorClass::runtime_error, "the stream is in use by another thread (or by a signal handler of this one)"},
    {ErrorClass::runtime_error, "the stream has not ended: its result is known once the iteration is over"},
    {ErrorClass::runtime_error, "the stream ended without a result"},
    {ErrorClass::runtime_error,
     "the stream belongs to the process that started it: a forked child can neither read it nor stop its agent"},
}};

}  // namespace

// Both pieces are passed whatever the pattern uses; one without "{1}" simply drops the detail. For
// ran_too_long (index 6) and "600" the result is a timeout_error reading "codex ran longer than
// the timeout of 600 seconds". A code beyond the table makes at() throw.
Failure agent_error(AgentError code, std::string_view detail) {
  const Message& message = messages.at(static_cast<std::size_t>(code));
  return Failure{message.error_class, fill_message(message.pattern, {agent_name, detail})};
}

}  // namespace vurda

// The texts that follow some errors: plain text, for code that raises nothing
// itself (the output's lines, on the reading threads too).
#include <array>
#include <string>

#include "lib/message.h"
#include "messages/messages.h"

namespace vurda {
namespace {

// In the order of AgentDetail.
constexpr std::array<std::string_view, 12> details = {
    "nul byte found in provided data",
    "{0} (os error {1})",
    "exit status: {0}",
    "signal: {0}{1}{2}",
    " ({0})",
    " (core dumped)",
    "stopped (not terminated) by signal: {0}{1}",
    "continued (WIFCONTINUED)",
    "incomplete utf-8 byte sequence from index {0}",
    "invalid utf-8 sequence of {0} bytes from index {1}",
    "reading the agent's output failed: {0}",
    "no keeper could take the agent, to stop it should this process die: {0}",
};

}  // namespace

std::string agent_detail(AgentDetail code, std::initializer_list<std::string_view> pieces) {
  return fill_message(details.at(static_cast<std::size_t>(code)), pieces);
}

}  // namespace vurda

#include "agent/auth.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "messages/messages.h"
#include "process/run_command.h"

namespace vurda {
namespace {

bool skip_requested() {
  const char* skip = std::getenv("VURDA_SKIP_AUTH");
  return skip != nullptr && std::strcmp(skip, "1") == 0;
}

// The agent's name under ASCII case folding only: other bytes must match exactly.
bool is_agent(std::string_view provider) {
  if (provider.size() != agent_name.size()) {
    return false;
  }
  for (std::size_t i = 0; i < agent_name.size(); ++i) {
    char byte = provider[i];
    if (byte >= 'A' && byte <= 'Z') {
      byte = static_cast<char>(byte - 'A' + 'a');
    }
    if (byte != agent_name[i]) {
      return false;
    }
  }
  return true;
}

// The login step's output is read, so that the agent never blocks on it, and
// dropped.
class DroppedOutput final : public OutputSink {
 public:
  void receive(std::string_view /*bytes*/) override {}
};

}  // namespace

Expected<void> auth(const std::optional<std::string>& provider) {
  if (skip_requested()) {
    return {};
  }
  if (provider && !is_agent(*provider)) {
    return agent_error(AgentError::unsupported_provider);
  }
  const std::array<std::string, 1> arguments = {"login"};
  DroppedOutput output;
  return run_command(arguments, output);
}

}  // namespace vurda

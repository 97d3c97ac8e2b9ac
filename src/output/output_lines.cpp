#include "output/output_lines.h"

#include "messages/messages.h"

namespace vurda {

std::string decoder_error_text(const Utf8Error& error, std::size_t offset) {
  const std::string index = std::to_string(offset + error.index);
  if (!error.invalid_length) {
    return agent_detail(AgentDetail::incomplete_utf8, {index});
  }
  return agent_detail(AgentDetail::invalid_utf8, {std::to_string(*error.invalid_length), index});
}

}  // namespace vurda

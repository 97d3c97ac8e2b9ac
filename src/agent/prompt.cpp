#include "agent/prompt.h"

namespace vurda {

Expected<PyRef> run_prompt(const PromptRequest& /*request*/) {
  return ModuleError::internal_fault("the prompt operation is not built yet");
}

}  // namespace vurda

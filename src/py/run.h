// The prompt operation: one agent run, its event stream read, its result returned.
#pragma once

#include <string>

#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

struct PromptRequest {
  std::string prompt;
  bool events_wanted;  // json_events not false
  bool result_flag;    // json_result not false
};

// A new (result, events or None) tuple.
[[nodiscard]] PyExpected<PyRef> run_prompt(const PromptRequest& request);

}  // namespace vurda

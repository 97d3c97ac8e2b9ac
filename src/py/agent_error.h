// vurda.AgentError: the agent's own failures as a stream raises them.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "py/module_error.h"
#include "py/py_ref.h"

namespace vurda {

// The class (vurda._agent_error.AgentError), a RuntimeError whose instances
// carry `returncode` and `stderr`; imported on first need and kept for the
// life of the process. Borrowed; null with an exception set if it cannot be had.
[[nodiscard]] PyObject* agent_error_class();

// The error raised for an agent that failed with `message`: an AgentError
// with its returncode (None when unknown), its captured standard error (None
// when not captured) and, for a run that gave no result, the last bytes of
// the lines that did not read as JSON (else None). When that cannot be made,
// the plain failure.
[[nodiscard]] ModuleError agent_failure(Failure failure, std::optional<int> returncode,
                                        const std::optional<std::string>& captured,
                                        const std::optional<std::string>& skipped_lines = std::nullopt);

}  // namespace vurda

// The type of the objects `stream` returns.
#pragma once

#include <Python.h>

#include <memory>

#include "py/module_error.h"
#include "py/stream.h"

namespace vurda {

// Makes the type, once per process; a borrowed reference, kept for its life.
[[nodiscard]] PyExpected<PyObject*> stream_type();

// A new stream object that owns `stream`.
[[nodiscard]] PyExpected<PyRef> make_stream_object(std::unique_ptr<AgentStream> stream);

// Stops the agent of every stream object still alive; at interpreter exit.
void stop_live_streams() noexcept;

}  // namespace vurda

/*
 * Runs the agent for one prompt and gives Python a two-item tuple: the decoded result, then the
 * decoded events, or None when none were asked for. Output goes from run_command into the stream
 * reader as it arrives, and its JSON text becomes Python objects only after the command has
 * succeeded. A usable VURDA_FAKE_RESULT in the environment replaces the whole run.
 */
#include "agent/prompt.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/event_stream.h"
#include "agent/run_command.h"
#include "json/reader.h"
#include "json/to_python.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

// A new (first, second) tuple; both references pass into it.
Expected<PyRef> pair(PyRef first, PyRef second) {
  // PyTuple_Pack takes references of its own and the two parameters drop theirs on return, so the
  // counts balance on failure too.
  PyRef tuple = PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
  if (!tuple) {
    return ModuleError::api_failure();
  }
  return tuple;
}

Expected<PyRef> fake_result(const char* text) {
  JsonParseResult parsed = parse_json(text);
  if (!parsed) {
    return ModuleError::deferred(ErrorClass::runtime_error, "invalid VURDA_FAKE_RESULT: " + parsed.error().text());
  }
  Expected<PyRef> result = json_to_py(parsed.value());
  if (!result) {
    return std::move(result).error();
  }
  // The second item is None here even when the request wants events.
  return pair(std::move(*result), PyRef::borrow(Py_None));
}

std::vector<std::string> agent_arguments(const PromptRequest& request) {
  std::vector<std::string> arguments;
  if (request.events_wanted) {
    arguments.emplace_back("--json-events");
  }
  if (request.result_flag) {
    arguments.emplace_back("--json-result");
  }
  arguments.push_back(request.prompt);
  return arguments;
}

}  // namespace

Expected<PyRef> run_prompt(const PromptRequest& request) {
  const char* fake = std::getenv("VURDA_FAKE_RESULT");
  // A value that is not valid UTF-8 counts as unset, and the real agent runs.
  if (fake != nullptr && is_valid_utf8(fake)) {
    return fake_result(fake);
  }
  EventStreamReader reader(request.events_wanted);
  if (Expected<void> ran = run_command(agent_arguments(request), reader); !ran) {
    return std::move(ran).error();
  }
  Expected<EventStream> stream = reader.finish();
  if (!stream) {
    return std::move(stream).error();
  }
  Expected<PyRef> result = json_text_to_py(std::move(stream->result_text));
  if (!result) {
    return std::move(result).error();
  }
  if (!request.events_wanted) {
    return pair(std::move(*result), PyRef::borrow(Py_None));
  }
  Expected<PyRef> events = json_text_to_py(std::move(stream->events_text));
  if (!events) {
    return std::move(events).error();
  }
  return pair(std::move(*result), std::move(*events));
}

}  // namespace vurda

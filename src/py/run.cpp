#include "py/run.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "lib/utf8.h"
#include "messages/messages.h"
#include "output/run_output.h"
#include "process/run_command.h"
#include "py/to_python.h"

namespace vurda {
namespace {

// A new (first, second) tuple; both references pass into it.
PyExpected<PyRef> pair(PyRef first, PyRef second) {
  PyRef tuple = PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
  if (!tuple) {
    return ModuleError::api_failure();
  }
  return tuple;
}

// The same reader and writer as the events, so that both accept the same texts.
PyExpected<PyRef> fake_result(std::string_view fake) {
  std::string text;
  JsonTextWriter writer(text);
  writer.begin_text();
  if (const std::optional<JsonError> error = read_json(fake, writer)) {
    return agent_error(AgentError::invalid_fake_result, error->text());
  }
  PyExpected<PyRef> result = json_text_to_py(text);
  if (!result) {
    return std::move(result).error();
  }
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

// The result, then the events: each text goes as soon as its str exists, and
// each str once json.loads has made its objects, so that no text is held
// twice.
PyExpected<PyRef> stream_to_py(EventStream stream, bool events_wanted) {
  PyExpected<PyRef> result_str = json_str(stream.result_text());
  if (!result_str) {
    return std::move(result_str).error();
  }
  if (!events_wanted) {
    std::string().swap(stream.text);
  }
  PyExpected<PyRef> result = json_loads(std::move(*result_str));
  if (!result) {
    return std::move(result).error();
  }
  if (!events_wanted) {
    return pair(std::move(*result), PyRef::borrow(Py_None));
  }
  PyExpected<PyRef> events_str = json_str(stream.text);
  if (!events_str) {
    return std::move(events_str).error();
  }
  std::string().swap(stream.text);
  PyExpected<PyRef> events = json_loads(std::move(*events_str));
  if (!events) {
    return std::move(events).error();
  }
  return pair(std::move(*result), std::move(*events));
}

}  // namespace

PyExpected<PyRef> run_prompt(const PromptRequest& request) {
  const char* fake = std::getenv("VURDA_FAKE_RESULT");
  if (fake != nullptr && is_valid_utf8(fake)) {
    return fake_result(fake);
  }
  PyExpected<EventStream> stream = [&]() -> PyExpected<EventStream> {
    // The reader and all it holds go before the texts become objects.
    EventStreamReader reader(request.events_wanted);
    if (PyExpected<void> ran = run_command(agent_arguments(request), reader); !ran) {
      return std::move(ran).error();
    }
    return reader.finish();
  }();
  // A Ctrl-C during the wait is raised before the output becomes objects, so
  // that no Python code of that work is where it surfaces.
  if (PyErr_CheckSignals() < 0) {
    return ModuleError::fetch_pending();
  }
  if (!stream) {
    return std::move(stream).error();
  }
  return stream_to_py(std::move(*stream), request.events_wanted);
}

}  // namespace vurda

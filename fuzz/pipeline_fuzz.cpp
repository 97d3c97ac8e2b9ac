// Fuzz target of the output pipeline: the bytes an agent printed, through the
// UTF-8 check, the line split, the event and result selection and the
// conversion to Python objects. Each input is read twice: with events, in
// pieces of a few bytes as a slow agent writes them, and without events, in
// one piece. The outcome is held against independent references:
//   - the UTF-8 verdict and its message against the interpreter's own decoder;
//   - the texts of the result and of the events against a plain byte-by-byte
//     reading of the lines, each value written on its own;
//   - the Python objects against the values they were made from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_stream.h"
#include "embedded.h"
#include "json/reader.h"
#include "json/to_python.h"
#include "json/writer.h"

using namespace vurda;
using vurda::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::start_interpreter();
  return 0;
}

namespace {

constexpr std::string_view missing_result = "codex output missing turn.result payload";

// The message the output must fail with, made from the interpreter's
// UnicodeDecodeError; nothing when the interpreter decodes it.
std::optional<std::string> decoder_verdict(std::string_view output) {
  PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(output.data(), static_cast<Py_ssize_t>(output.size()), "strict"));
  if (decoded) {
    return std::nullopt;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef error = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  require(
      PyUnicodeDecodeError_GetStart(error.get(), &start) == 0 && PyUnicodeDecodeError_GetEnd(error.get(), &end) == 0,
      "no UnicodeDecodeError");
  std::string reason;
  PyRef reason_object = PyRef::steal(PyUnicodeDecodeError_GetReason(error.get()));
  require(reason_object && fuzz::str_bytes(reason_object.get(), reason), "UnicodeDecodeError without a reason");
  std::string message = "invalid UTF-8 output: ";
  if (reason == "unexpected end of data") {
    message += "incomplete utf-8 byte sequence from index " + std::to_string(start);
  } else {
    message +=
        "invalid utf-8 sequence of " + std::to_string(end - start) + " bytes from index " + std::to_string(start);
  }
  return message;
}

struct Reference {
  std::vector<JsonValue> events;
  std::optional<JsonValue> result;
};

// The event stream read the slow, obvious way: one byte at a time.
Reference read_plainly(std::string_view output) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (const char byte : output) {
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line.push_back(byte);
      open = true;
    }
  }
  if (open) {
    lines.push_back(line);
  }
  Reference reference;
  for (const std::string& text : lines) {
    JsonParseResult parsed = parse_json(text);
    if (!parsed) {
      continue;
    }
    const JsonValue& value = parsed.value();
    if (value.kind() == JsonKind::object) {
      const JsonValue* type = value.as_object().find("type");
      if (type != nullptr && type->kind() == JsonKind::string && type->as_string() == "turn.result") {
        if (const JsonValue* result = value.as_object().find("result")) {
          reference.result = *result;
        }
      }
    }
    reference.events.push_back(value);
  }
  return reference;
}

// The output read as the module reads it, handed over `piece` bytes at a time.
Expected<EventStream> read_stream(std::string_view output, bool events_wanted, std::size_t piece) {
  EventStreamReader reader(events_wanted);
  for (std::size_t start = 0; start < output.size(); start += piece) {
    reader.receive(output.substr(start, piece));
  }
  return reader.finish();
}

void check_failure(Expected<EventStream>& outcome, std::string_view wanted) {
  require(!outcome, "output accepted that must fail", wanted);
  const ModuleError& error = outcome.error();
  require(error.is_deferred() && error.error_class() == ErrorClass::runtime_error, "failure is not a RuntimeError");
  require(error.message() == wanted, "wrong failure message", error.message() + "\n" + std::string(wanted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  // Pieces of 1 to 7 bytes, a different size for each input.
  Expected<EventStream> with_events = read_stream(output, true, 1 + size % 7);
  Expected<EventStream> without_events = read_stream(output, false, output.size());

  if (const std::optional<std::string> invalid = decoder_verdict(output)) {
    check_failure(with_events, *invalid);
    check_failure(without_events, *invalid);
    return 0;
  }
  const Reference reference = read_plainly(output);
  if (!reference.result) {
    check_failure(with_events, missing_result);
    check_failure(without_events, missing_result);
    return 0;
  }
  if (!with_events || !without_events) {
    fuzz::broken("output with a result refused");
  }
  std::string result_text;
  write_json(*reference.result, result_text);
  std::string events_text;
  write_json(reference.events, events_text);
  require(with_events->result_text() == result_text && without_events->result_text() == result_text, "wrong result",
          std::string(with_events->result_text()) + "\n" + result_text);
  require(with_events->text == events_text, "wrong events", with_events->text + "\n" + events_text);

  Expected<PyRef> result = json_text_to_py(with_events->result_text());
  require(static_cast<bool>(result), "result not converted", result_text);
  require(fuzz::python_matches(*reference.result, result->get()), "result converted to other objects", result_text);
  Expected<PyRef> events = json_text_to_py(with_events->text);
  require(static_cast<bool>(events), "events not converted", events_text);
  require(fuzz::python_matches(JsonValue(JsonArray(reference.events)), events->get()),
          "events converted to other objects", events_text);
  return 0;
}

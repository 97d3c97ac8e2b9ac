// Fuzz target of the output pipeline: the bytes an agent printed, through the
// UTF-8 check, the line split, the event and result selection and the
// conversion to Python objects. Each input is read twice: with events, in
// pieces of a few bytes as a slow agent writes them, and without events, in
// one piece. The outcome is held against independent references:
//   - the UTF-8 verdict and its message against the interpreter's own decoder;
//   - the texts of the result and of the events against a plain byte-by-byte
//     reading of the lines, each value written on its own;
//   - the Python objects against the values they were made from.
// A third reading makes the objects straight from the reader, as the stream
// does, in pieces of another size: they must be exactly the objects that
// json.loads makes of the written text (types, float bits, key order), and
// on a bad byte exactly the events of the lines before it. A fourth reading
// does so as the stream's threads do for a large output, cut into runs of
// whole lines recorded by three writers in turn, and must give the third's
// events, result and verdict.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/utf8.h"
#include "output/event_tapes.h"
#include "output/line_runs.h"
#include "output/run_output.h"
#include "py/event_objects.h"
#include "py/to_python.h"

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
  std::string skipped;  // every line that did not read and is not blank, each ended by "\n"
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
      if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        reference.skipped += text + "\n";
      }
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
PyExpected<EventStream> read_stream(std::string_view output, bool events_wanted, std::size_t piece) {
  EventStreamReader reader(events_wanted);
  for (std::size_t start = 0; start < output.size(); start += piece) {
    reader.receive(output.substr(start, piece));
  }
  return reader.finish();
}

void check_failure(PyExpected<EventStream>& outcome, std::string_view wanted) {
  require(!outcome, "output accepted that must fail", wanted);
  const ModuleError& error = outcome.error();
  require(error.is_deferred() && error.error_class() == ErrorClass::runtime_error, "failure is not a RuntimeError");
  require(error.message() == wanted, "wrong failure message", error.message() + "\n" + std::string(wanted));
}

// Whether two objects are the same JSON-made objects: exact types, equal
// values, floats with the same bits, dict keys in the same order.
bool same_objects(PyObject* left, PyObject* right) {
  if (Py_TYPE(left) != Py_TYPE(right)) {
    return false;
  }
  if (PyFloat_CheckExact(left)) {
    return std::bit_cast<std::uint64_t>(PyFloat_AsDouble(left)) ==
           std::bit_cast<std::uint64_t>(PyFloat_AsDouble(right));
  }
  if (PyList_CheckExact(left)) {
    const Py_ssize_t size = PyList_Size(left);
    if (size != PyList_Size(right)) {
      return false;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!same_objects(PyList_GetItem(left, i), PyList_GetItem(right, i))) {
        return false;
      }
    }
    return true;
  }
  if (PyDict_CheckExact(left)) {
    if (PyDict_Size(left) != PyDict_Size(right)) {
      return false;
    }
    Py_ssize_t left_position = 0;
    Py_ssize_t right_position = 0;
    PyObject* left_key = nullptr;
    PyObject* left_value = nullptr;
    PyObject* right_key = nullptr;
    PyObject* right_value = nullptr;
    while (PyDict_Next(left, &left_position, &left_key, &left_value) != 0) {
      if (PyDict_Next(right, &right_position, &right_key, &right_value) == 0 || !same_objects(left_key, right_key) ||
          !same_objects(left_value, right_value)) {
        return false;
      }
    }
    return true;
  }
  return PyObject_RichCompareBool(left, right, Py_EQ) == 1;
}

struct Direct {
  PyRef events;  // a list
  PyRef result;  // empty when there is none
  std::optional<std::string> invalid_utf8;
  std::string skipped;
};

// The output made into objects as the stream makes them, handed over `piece` bytes at a time.
Direct read_directly(std::string_view output, std::size_t piece) {
  PyExpected<EventObjects> made = EventObjects::make();
  require(static_cast<bool>(made), "no event objects");
  EventObjects& objects = *made;
  EventTapes tapes;
  EventTape tape;
  Direct direct{PyRef::steal(PyList_New(0)), PyRef(), std::nullopt, std::string()};
  require(static_cast<bool>(direct.events), "no list");
  const auto collect = [&] {
    tape = objects.add(std::move(tape));
    while (objects.has_event()) {
      PyExpected<PyRef> event = objects.take_event();
      require(static_cast<bool>(event), "making an object failed");
      require(PyList_Append(direct.events.get(), event->get()) == 0, "append failed");
    }
    tape.clear();
  };
  for (std::size_t start = 0; start < output.size(); start += piece) {
    tapes.receive(output.substr(start, piece), tape);
    collect();
  }
  tapes.finish(tape);
  collect();
  direct.invalid_utf8 = objects.invalid_utf8();
  direct.skipped = objects.skipped_lines();
  if (objects.has_result()) {
    direct.result = objects.take_result();
  }
  return direct;
}

// The output made into objects as the stream's threads make them, cut into
// runs at each piece of `piece` bytes recorded by the most writers in turn,
// the objects built in the output's order.
Direct read_in_runs(std::string_view output, std::size_t piece) {
  PyExpected<EventObjects> made = EventObjects::make();
  require(static_cast<bool>(made), "no event objects");
  EventObjects& objects = *made;
  std::array<EventTapes, 3> writers{EventTapes(0), EventTapes(1), EventTapes(2)};
  static_assert(writers.size() == most_tape_writers);
  LineRuns runs(0, MappedText());
  std::size_t recorded = 0;
  Direct direct{PyRef::steal(PyList_New(0)), PyRef(), std::nullopt, std::string()};
  require(static_cast<bool>(direct.events), "no list");
  const auto record = [&](const LineRun& run) {
    EventTape tape;
    writers.at(recorded++ % writers.size()).receive_lines(run.offset, run.bytes, tape);
    (void)objects.add(std::move(tape));
    while (objects.has_event()) {
      PyExpected<PyRef> event = objects.take_event();
      require(static_cast<bool>(event), "making an object failed");
      require(PyList_Append(direct.events.get(), event->get()) == 0, "append failed");
    }
  };
  for (std::size_t start = 0; start < output.size(); start += piece) {
    if (std::optional<LineRun> run = runs.cut(output.substr(start, piece))) {
      record(*run);
    }
  }
  if (std::optional<LineRun> last = runs.finish()) {
    record(*last);
  }
  direct.invalid_utf8 = objects.invalid_utf8();
  direct.skipped = objects.skipped_lines();
  if (objects.has_result()) {
    direct.result = objects.take_result();
  }
  return direct;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  // Pieces of 1 to 7 bytes, a different size for each input.
  PyExpected<EventStream> with_events = read_stream(output, true, 1 + size % 7);
  PyExpected<EventStream> without_events = read_stream(output, false, output.size());
  const Direct direct = read_directly(output, 1 + size % 13);
  const Direct in_runs = read_in_runs(output, 1 + size % 11);
  require(in_runs.invalid_utf8 == direct.invalid_utf8, "reading in runs gave another verdict on UTF-8");
  require(same_objects(in_runs.events.get(), direct.events.get()), "reading in runs gave other events");
  require(in_runs.result ? direct.result && same_objects(in_runs.result.get(), direct.result.get()) : !direct.result,
          "reading in runs gave another result");

  if (const std::optional<std::string> invalid = decoder_verdict(output)) {
    check_failure(with_events, *invalid);
    check_failure(without_events, *invalid);
    require(direct.invalid_utf8 && "invalid UTF-8 output: " + *direct.invalid_utf8 == *invalid,
            "direct reading missed the bad byte", *invalid);
    // The lines before the one that holds the first bad byte, and no more.
    const std::optional<Utf8Error> first_bad = find_utf8_error(output);
    require(first_bad.has_value(), "the decoder and the UTF-8 check disagree");
    const std::size_t bad = first_bad.has_value() ? first_bad->index : 0;
    const std::size_t line_start = output.rfind('\n', bad) == std::string_view::npos ? 0 : output.rfind('\n', bad) + 1;
    const Reference before = read_plainly(output.substr(0, line_start));
    require(fuzz::python_matches(JsonValue(JsonArray(before.events)), direct.events.get()),
            "direct reading gave other events before the bad byte");
    return 0;
  }
  require(!direct.invalid_utf8, "direct reading found a bad byte in UTF-8");
  const Reference reference = read_plainly(output);
  // What a stream without a result shows of the lines that were not JSON: the last bytes of them all.
  const std::string_view skipped_tail =
      std::string_view(reference.skipped)
          .substr(reference.skipped.size() - std::min(reference.skipped.size(), skipped_lines_kept));
  require(direct.skipped == skipped_tail && in_runs.skipped == skipped_tail, "other skipped lines",
          direct.skipped + "\n" + in_runs.skipped + "\n" + std::string(skipped_tail));
  if (!reference.result) {
    check_failure(with_events, missing_result);
    check_failure(without_events, missing_result);
    require(!direct.result, "direct reading found a result that is not there");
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

  PyExpected<PyRef> result = json_text_to_py(with_events->result_text());
  require(static_cast<bool>(result), "result not converted", result_text);
  require(fuzz::python_matches(*reference.result, result->get()), "result converted to other objects", result_text);
  PyExpected<PyRef> events = json_text_to_py(with_events->text);
  require(static_cast<bool>(events), "events not converted", events_text);
  require(fuzz::python_matches(JsonValue(JsonArray(reference.events)), events->get()),
          "events converted to other objects", events_text);
  require(direct.result && same_objects(direct.result.get(), result->get()),
          "direct result differs from json.loads of the written text", result_text);
  require(same_objects(direct.events.get(), events->get()), "direct events differ from json.loads of the written text",
          events_text);
  return 0;
}

#include "json/to_python.h"

#include <string>

#include "json/writer.h"

namespace vurda {
namespace {

// Room the text buffer starts with; it grows as needed.
constexpr std::size_t initial_text_capacity = 128;

// `json` and `loads` are looked up afresh at every call, so that whatever the
// interpreter has registered under that name is used.
template <class Value>
Expected<PyRef> loads_written(const Value& value) {
  PyRef name = PyRef::steal(PyUnicode_FromString("json"));
  if (!name) {
    return ModuleError::api_failure();
  }
  PyRef module = PyRef::steal(PyImport_Import(name.get()));
  if (!module) {
    return ModuleError::fetch_pending();
  }
  PyRef loads = PyRef::steal(PyObject_GetAttrString(module.get(), "loads"));
  if (!loads) {
    return ModuleError::fetch_pending();
  }
  PyRef args;
  {
    // The text is dropped before loads runs: only the str and the objects
    // being built need to coexist.
    std::string text;
    text.reserve(initial_text_capacity);
    write_json(value, text);
    PyRef str = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!str) {
      return ModuleError::api_failure();
    }
    args = PyRef::steal(PyTuple_Pack(1, str.get()));
    if (!args) {
      return ModuleError::api_failure();
    }
  }
  PyRef result = PyRef::steal(PyObject_Call(loads.get(), args.get(), nullptr));
  if (!result) {
    return ModuleError::fetch_pending();
  }
  return result;
}

}  // namespace

Expected<PyRef> json_to_py(const JsonValue& value) { return loads_written(value); }

Expected<PyRef> json_to_py(std::span<const JsonValue> values) { return loads_written(values); }

}  // namespace vurda

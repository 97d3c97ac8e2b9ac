#include "py/to_python.h"

#include <string>
#include <utility>

#include "json/writer.h"

namespace vurda {
namespace {

// Room the text buffer of a value starts with; it grows as needed.
constexpr std::size_t initial_text_capacity = 128;

}  // namespace

PyExpected<PyRef> json_str(std::string_view text) {
  PyRef str = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!str) {
    return ModuleError::api_failure();
  }
  return str;
}

// `json` and `loads` are looked up afresh at every call, so that whatever the
// interpreter has registered under that name is used.
PyExpected<PyRef> json_loads(PyRef str) {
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
  // The tuple holds the str's only reference: once loads lets go of it, the
  // str goes while the objects made of it live on.
  PyRef args = PyRef::steal(PyTuple_Pack(1, str.get()));
  if (!args) {
    return ModuleError::api_failure();
  }
  str = PyRef();
  PyRef result = PyRef::steal(PyObject_Call(loads.get(), args.get(), nullptr));
  if (!result) {
    return ModuleError::fetch_pending();
  }
  return result;
}

PyExpected<PyRef> json_text_to_py(std::string_view text) {
  PyExpected<PyRef> str = json_str(text);
  if (!str) {
    return std::move(str).error();
  }
  return json_loads(std::move(*str));
}

PyExpected<PyRef> json_to_py(const JsonValue& value) {
  std::string text;
  text.reserve(initial_text_capacity);
  write_json(value, text);
  return json_text_to_py(text);
}

}  // namespace vurda

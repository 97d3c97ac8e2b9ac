#include "json/to_python.h"

#include <optional>
#include <string>
#include <utility>

#include "json/writer.h"

namespace vurda {
namespace {

// Room the text buffer starts with; it grows as needed.
constexpr std::size_t initial_text_capacity = 128;

// Texts from this size on are loaded with the collector paused. Below it a
// load makes too few containers for the collector to cost anything, and the
// pause would cost more than it saves.
constexpr std::size_t pause_threshold = std::size_t{1} << 20;

// Keeps the cyclic garbage collector from running while json.loads builds its
// objects: every collection during a large load scans the containers made so
// far, a fifth or more of the load's time. Invisible to the caller: the
// collector is switched back on as soon as loads returns, on every path, and
// only if it was on before; if the gc module cannot be reached, loads runs
// with the collector as it was.
class CollectorPause {
 public:
  CollectorPause() {
    PyRef gc = PyRef::steal(PyImport_ImportModule("gc"));
    PyRef is_enabled = gc ? PyRef::steal(PyObject_GetAttrString(gc.get(), "isenabled")) : PyRef();
    PyRef disable = is_enabled ? PyRef::steal(PyObject_GetAttrString(gc.get(), "disable")) : PyRef();
    PyRef enable = disable ? PyRef::steal(PyObject_GetAttrString(gc.get(), "enable")) : PyRef();
    PyRef was_enabled = enable ? PyRef::steal(PyObject_CallObject(is_enabled.get(), nullptr)) : PyRef();
    if (was_enabled.get() == Py_True && PyRef::steal(PyObject_CallObject(disable.get(), nullptr))) {
      enable_ = std::move(enable);
    }
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
    }
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (!enable_) {
      return;
    }
    // An exception pending from loads stays pending, unchanged.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!PyRef::steal(PyObject_CallObject(enable_.get(), nullptr))) {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
  }

 private:
  PyRef enable_;
};

// `json` and `loads` are looked up afresh at every call, so that whatever the
// interpreter has registered under that name is used. `write` fills the text.
template <class Write>
Expected<PyRef> loads_written(Write&& write) {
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
  bool large = false;
  {
    // The text is dropped before loads runs: only the str and the objects
    // being built need to coexist.
    std::string text;
    std::forward<Write>(write)(text);
    large = text.size() >= pause_threshold;
    PyRef str = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!str) {
      return ModuleError::api_failure();
    }
    args = PyRef::steal(PyTuple_Pack(1, str.get()));
    if (!args) {
      return ModuleError::api_failure();
    }
  }
  PyRef result;
  {
    std::optional<CollectorPause> pause;
    if (large) {
      pause.emplace();
    }
    result = PyRef::steal(PyObject_Call(loads.get(), args.get(), nullptr));
  }
  if (!result) {
    return ModuleError::fetch_pending();
  }
  return result;
}

}  // namespace

Expected<PyRef> json_to_py(const JsonValue& value) {
  return loads_written([&](std::string& text) {
    text.reserve(initial_text_capacity);
    write_json(value, text);
  });
}

Expected<PyRef> json_text_to_py(std::string text) {
  return loads_written([&](std::string& buffer) { buffer = std::move(text); });
}

}  // namespace vurda

// An interpreter embedded in a test binary, for units that are not reachable
// from Python through the module's own functions.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "py/py_ref.h"

namespace vurda::testing {

// Starts the interpreter once for the whole test binary.
class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override { Py_Finalize(); }
};

// Runs `source` in a fresh namespace that also holds `name` bound to `object`,
// and returns the namespace (empty with the error printed on failure).
inline PyRef run_python(const std::string& source, const char* name, PyObject* object) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!globals || !builtins || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0 ||
      PyDict_SetItemString(globals.get(), name, object) < 0) {
    PyErr_Print();
    return {};
  }
  PyRef code = PyRef::steal(Py_CompileString(source.c_str(), "<test>", Py_file_input));
  if (!code) {
    PyErr_Print();
    return {};
  }
  PyRef result = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!result) {
    PyErr_Print();
    return {};
  }
  return globals;
}

// The str() of a namespace entry, for assertions.
inline std::string entry_text(PyObject* globals, const char* key) {
  PyObject* value = PyDict_GetItemString(globals, key);  // borrowed
  if (value == nullptr) {
    return "<missing " + std::string(key) + ">";
  }
  PyRef text = PyRef::steal(PyObject_Str(value));
  PyRef bytes = PyRef::steal(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return PyBytes_AsString(bytes.get());
}

}  // namespace vurda::testing

// What both fuzz targets share: an embedded interpreter, a check that stops
// the run, and the comparison of a JsonValue with the object json.loads made.
#pragma once

#include <Python.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"
#include "py/py_ref.h"

namespace vurda::fuzz {

// Started once per process, before the first input; never finalised, since
// libFuzzer ends the process with exit().
inline void start_interpreter() {
  Py_InitializeEx(0);  // no signal handlers: libFuzzer owns SIGINT and friends
}

// A broken invariant: report it and abort, which libFuzzer records as a crash.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  if (PyErr_Occurred() != nullptr) {
    PyErr_Print();
  }
  std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) {
    broken(what, detail);
  }
}

// A str's characters as UTF-8, or nothing when it is not an exact str.
inline bool str_bytes(PyObject* object, std::string& out) {
  if (!PyUnicode_CheckExact(object)) {
    return false;
  }
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(object));
  if (!bytes) {
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

inline bool number_matches(JsonNumber number, PyObject* object) {
  switch (number.form()) {
    case JsonNumberForm::non_negative_integer: {
      if (!PyLong_CheckExact(object)) {
        return false;
      }
      const unsigned long long read = PyLong_AsUnsignedLongLong(object);
      return PyErr_Occurred() == nullptr && read == number.as_uint64();
    }
    case JsonNumberForm::negative_integer: {
      if (!PyLong_CheckExact(object)) {
        return false;
      }
      const long long read = PyLong_AsLongLong(object);
      return PyErr_Occurred() == nullptr && read == number.as_int64();
    }
    case JsonNumberForm::floating:
      // Same bits: the written digits must read back as this very double, sign of zero included.
      return PyFloat_CheckExact(object) &&
             std::bit_cast<std::uint64_t>(PyFloat_AsDouble(object)) == std::bit_cast<std::uint64_t>(number.as_double());
  }
  return false;
}

// Whether `object` is exactly what the value must become: None, bool, int,
// float (never int), str, list in order, dict with the keys in key order.
inline bool python_matches(const JsonValue& value, PyObject* object) {
  switch (value.kind()) {
    case JsonKind::null:
      return object == Py_None;
    case JsonKind::boolean:
      return object == (value.as_bool() ? Py_True : Py_False);
    case JsonKind::number:
      return number_matches(value.as_number(), object);
    case JsonKind::string: {
      std::string text;
      return str_bytes(object, text) && text == value.as_string();
    }
    case JsonKind::array: {
      const JsonArray& elements = value.as_array();
      if (!PyList_CheckExact(object) || PyList_Size(object) != static_cast<Py_ssize_t>(elements.size())) {
        return false;
      }
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!python_matches(elements[i], PyList_GetItem(object, static_cast<Py_ssize_t>(i)))) {
          return false;
        }
      }
      return true;
    }
    case JsonKind::object: {
      const auto members = value.as_object().members();
      if (!PyDict_CheckExact(object) || PyDict_Size(object) != static_cast<Py_ssize_t>(members.size())) {
        return false;
      }
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      for (const JsonMember& member : members) {
        std::string key_text;
        if (PyDict_Next(object, &position, &key, &item) == 0 || !str_bytes(key, key_text) || key_text != member.key ||
            !python_matches(member.value, item)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace vurda::fuzz

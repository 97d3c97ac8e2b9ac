// Objects shown as text inside messages.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "py/module_error.h"

namespace vurda {

// The str() of `object` as UTF-8, lone surrogates shown as U+FFFD. A failing
// str() is reported to the unraisable hook and shown as "<unprintable T object>".
[[nodiscard]] PyExpected<std::string> display_text(PyObject* object);

// A bytes object's contents, copied.
[[nodiscard]] PyExpected<std::string> bytes_text(PyObject* bytes);

// A str object's characters as UTF-8; a failed encoding (a lone surrogate) is
// the interpreter's exception.
[[nodiscard]] PyExpected<std::string> encode_utf8(PyObject* text);

// A str object's characters as UTF-8, or nothing if it is not a str or cannot
// be encoded; the failure of the encoding is dropped.
[[nodiscard]] std::optional<std::string> read_text(PyObject* object);

}  // namespace vurda

// Conversion of the arguments that only the stream takes.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cassette/writer.h"
#include "process/agent_process.h"
#include "py/module_error.h"

namespace vurda {

// An empty slot or None gives nothing; else an int (not a bool) or a float,
// as seconds, which must be positive.
[[nodiscard]] PyExpected<std::optional<double>> convert_optional_limit(PyObject* argument, std::string_view parameter);

// An int (not a bool) or a float, as seconds, finite and not negative; an
// empty slot gives `fallback`.
[[nodiscard]] PyExpected<double> convert_grace(PyObject* argument, double fallback);

// An empty slot or None gives nothing; else a str, bytes or os.PathLike, as
// the bytes the file system takes (os.fsencode), without a NUL byte.
[[nodiscard]] PyExpected<std::optional<std::string>> convert_optional_path(PyObject* argument,
                                                                           std::string_view parameter);

// An empty slot or None gives nothing; else a mapping whose keys and values
// convert as paths do, as "NAME=value" entries; a name must be non-empty and
// hold no "=".
[[nodiscard]] PyExpected<std::optional<std::vector<std::string>>> convert_optional_environment(
    PyObject* argument, std::string_view parameter);

// Where the agent's standard error goes.
struct ErrorChoice {
  ErrorRoute route = ErrorRoute::inherit;
  int descriptor = -1;  // ErrorRoute::descriptor's, the caller's
};

// An empty slot or None inherits; else "inherit", "capture" or "discard", a
// descriptor (an int, not a bool, not negative) or an object whose fileno()
// gives one. The object is not kept: it must stay open until the start.
[[nodiscard]] PyExpected<ErrorChoice> convert_error_choice(PyObject* argument);

// An empty slot gives none; else a sequence (not a str, bytes or bytearray)
// of str, each as UTF-8 text.
[[nodiscard]] PyExpected<std::vector<std::string>> convert_texts(PyObject* argument, std::string_view parameter);

// An empty slot gives none; else a sequence of ints (not bools). A number
// that cannot be a descriptor gives -1, which the start refuses as it
// refuses any descriptor that is not open.
[[nodiscard]] PyExpected<std::vector<int>> convert_descriptors(PyObject* argument, std::string_view parameter);

// An empty slot or None gives no patterns; else a sequence of str, each a
// regular expression whose matches are kept out of the cassette.
[[nodiscard]] PyExpected<Redaction> convert_redaction(PyObject* argument);

// An empty slot or None records nothing; else a path (as cwd takes it),
// opened for appending and made if need be, or a file object, flushed, whose
// fileno() is written at its own offset. The cassette's writer, its file open.
[[nodiscard]] PyExpected<std::shared_ptr<CassetteWriter>> convert_record(PyObject* argument, Redaction redaction);

}  // namespace vurda

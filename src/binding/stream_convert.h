// Conversion of the arguments that only the stream takes.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vurda

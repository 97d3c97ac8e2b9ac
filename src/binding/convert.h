// Conversion of bound arguments to text and flags.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "py/module_error.h"

namespace vurda {

// The TypeError "'T' object cannot be converted to 'target'".
[[nodiscard]] ModuleError type_mismatch(PyObject* object, std::string_view target);

// An error of a conversion as it leaves it: exactly a TypeError is reworded
// to begin with "argument 'parameter': "; any other passes unchanged.
[[nodiscard]] ModuleError name_parameter(ModuleError error, std::string_view parameter);

// A str (or subclass) as owned UTF-8 text; errors name the parameter.
[[nodiscard]] PyExpected<std::string> convert_text(PyObject* argument, std::string_view parameter);

// An empty slot or None gives nothing; anything else converts as text.
[[nodiscard]] PyExpected<std::optional<std::string>> convert_optional_text(PyObject* argument,
                                                                           std::string_view parameter);

// An empty slot or None gives nothing; else exactly a bool or a numpy boolean.
[[nodiscard]] PyExpected<std::optional<bool>> convert_optional_flag(PyObject* argument, std::string_view parameter);

}  // namespace vurda

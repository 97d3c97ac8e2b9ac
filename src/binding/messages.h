// Every message of argument binding and conversion: one code each, one table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vurda {

enum class BindingMessage : std::uint8_t {
  takes,                       // {0} function, {1} count, {2} given, {3} "was" or "were"
  takes_from_to,               // {0} function, {1} least, {2} most, {3} given, {4} "was" or "were"
  unexpected_keyword,          // {0} function, {1} the key shown
  multiple_values,             // {0} function, {1} parameter
  positional_only_by_keyword,  // {0} function, {1} name list
  missing,                     // {0} function, {1} count, {2} kind, {3} "argument" or "arguments", {4} name list
  cannot_convert,              // {0} the type's qualified name, {1} "PyString" or "PyBool"
  no_bool_conversion,          // {0} the type shown
  named_parameter,             // {0} parameter, {1} the first error shown
  unnamed_type,                // stands for a qualified name that cannot be had
  unprintable,                 // {0} the type's name
  unprintable_unnamed,         // the same when that name cannot be had either
  must_be_positive,            // {0} parameter
  grace_range,                 //
  environment_name,            // an environment variable name holding "=" or empty
  embedded_null,               //
  no_working_directory,        // the C library cannot start a child in another directory
  standard_error_choice,       // stderr is none of its kinds
  record_choice,               // record is neither a path nor a file
};

// The message of `code`, its pieces filled in.
[[nodiscard]] std::string binding_message(BindingMessage code, std::initializer_list<std::string_view> pieces = {});

}  // namespace vurda

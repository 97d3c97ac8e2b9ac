// Failure: what a routine below the interpreter returns instead of its result.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vurda {

// The exception classes a failure becomes once it reaches the interpreter.
enum class ErrorClass : std::uint8_t {
  runtime_error,
  value_error,
  type_error,
  system_error,
  import_error,
  timeout_error,
  memory_error,
  internal_fault,
};

// A class and a message, nothing more: no interpreter object exists until the
// failure is raised, so it may be made on any thread.
struct Failure {
  ErrorClass error_class = ErrorClass::runtime_error;
  std::string message;

  [[nodiscard]] static Failure internal_fault(std::string text) {
    return Failure{ErrorClass::internal_fault, std::move(text)};
  }
  [[nodiscard]] static Failure out_of_memory() { return Failure{ErrorClass::memory_error, {}}; }
};

}  // namespace vurda

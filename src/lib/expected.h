// A routine's outcome: its value or the ModuleError that ended it.
#pragma once

#include <utility>
#include <variant>

#include "py/module_error.h"

namespace vurda {

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Expected(ModuleError error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
  [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }

  [[nodiscard]] T& operator*() & { return std::get<0>(state_); }
  [[nodiscard]] const T& operator*() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& operator*() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] T* operator->() { return &std::get<0>(state_); }
  [[nodiscard]] const T* operator->() const { return &std::get<0>(state_); }

  [[nodiscard]] ModuleError& error() & { return std::get<1>(state_); }
  [[nodiscard]] ModuleError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ModuleError> state_;
};

// The outcome of a routine that yields nothing but may fail.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(ModuleError error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
  [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }

  [[nodiscard]] ModuleError& error() & { return std::get<1>(state_); }
  [[nodiscard]] ModuleError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<std::monostate, ModuleError> state_;
};

}  // namespace vurda

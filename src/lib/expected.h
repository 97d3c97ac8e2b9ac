// A routine's outcome: its value or the error that ended it.
#pragma once

#include <concepts>
#include <utility>
#include <variant>

#include "lib/failure.h"

namespace vurda {

// Below the interpreter the error is a Failure; above it, an error type that
// may also hold what the interpreter raised, made from a Failure on the way up.
template <class T, class Error = Failure>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  Expected(Failure failure)                                                    // NOLINT(google-explicit-constructor)
    requires(!std::same_as<Error, Failure>)
      : state_(std::in_place_index<1>, Error(std::move(failure))) {}
  Expected(Expected<T, Failure>&& below)  // NOLINT(google-explicit-constructor)
    requires(!std::same_as<Error, Failure>)
      : state_(below ? State(std::in_place_index<0>, *std::move(below))
                     : State(std::in_place_index<1>, Error(std::move(below).error()))) {}

  [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
  [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }

  [[nodiscard]] T& operator*() & { return std::get<0>(state_); }
  [[nodiscard]] const T& operator*() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& operator*() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] T* operator->() { return &std::get<0>(state_); }
  [[nodiscard]] const T* operator->() const { return &std::get<0>(state_); }

  [[nodiscard]] Error& error() & { return std::get<1>(state_); }
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  using State = std::variant<T, Error>;
  State state_;
};

// The outcome of a routine that yields nothing but may fail.
template <class Error>
class [[nodiscard]] Expected<void, Error> {
 public:
  Expected() = default;
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  Expected(Failure failure)                                                    // NOLINT(google-explicit-constructor)
    requires(!std::same_as<Error, Failure>)
      : state_(std::in_place_index<1>, Error(std::move(failure))) {}
  Expected(Expected<void, Failure>&& below)  // NOLINT(google-explicit-constructor)
    requires(!std::same_as<Error, Failure>)
  {
    if (!below) {
      state_.template emplace<1>(std::move(below).error());
    }
  }

  [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
  [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }

  [[nodiscard]] Error& error() & { return std::get<1>(state_); }
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<std::monostate, Error> state_;
};

}  // namespace vurda

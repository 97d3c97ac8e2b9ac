#include "py/event_objects.h"

#include <utility>

#include "py/copy_containers.h"

namespace vurda {

PyExpected<EventObjects> EventObjects::make() {
  EventObjects objects;
  objects.type_key_ = PyRef::steal(PyUnicode_InternFromString("type"));
  objects.result_key_ = PyRef::steal(PyUnicode_InternFromString("result"));
  objects.result_type_ = PyRef::steal(PyUnicode_InternFromString("turn.result"));
  if (!objects.type_key_ || !objects.result_key_ || !objects.result_type_) {
    return ModuleError::api_failure();
  }
  return objects;
}

EventTape EventObjects::add(EventTape tape) noexcept {
  place_ = TapePlace{};
  if (invalid_utf8_) {
    tape.clear();
  } else if (tape.invalid_utf8) {
    invalid_utf8_ = std::move(tape.invalid_utf8);
  }
  try {
    skipped_.add(tape.skipped);
  } catch (...) {  // NOLINT(bugprone-empty-catch): only making room fails; the lines explain, the run goes on
  }
  return std::exchange(tape_, std::move(tape));
}

void EventObjects::drop_events() noexcept {
  tape_.clear();
  place_ = TapePlace{};
}

PyExpected<PyRef> EventObjects::take_event() {
  PyExpected<PyRef> made = builders_[tape_.writer].build(tape_.tape, place_);
  if (!made) {
    drop_events();
    return made;
  }
  PyRef event = std::move(*made);
  if (!has_event()) {
    // All built: a huge line's room is not held until the next tape comes.
    tape_.clear_for_reuse();
    place_ = TapePlace{};
  }
  if (PyDict_CheckExact(event.get())) {
    // The builder's dicts hold exact str keys only, so these lookups run no
    // code of the interpreter's; what they find is held before anything else.
    PyRef type = PyRef::borrow(PyDict_GetItemWithError(event.get(), type_key_.get()));
    if (type && PyUnicode_CheckExact(type.get()) && PyUnicode_Compare(type.get(), result_type_.get()) == 0) {
      PyRef member = PyRef::borrow(PyDict_GetItemWithError(event.get(), result_key_.get()));
      if (member) {
        PyExpected<PyRef> copy = copy_containers(member.get());
        if (!copy) {
          drop_events();
          return std::move(copy).error();
        }
        result_ = std::move(*copy);
      }
    }
  }
  return event;
}

}  // namespace vurda

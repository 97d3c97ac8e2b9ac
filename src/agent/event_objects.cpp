#include "agent/event_objects.h"

#include <utility>

#include "json/reader.h"

namespace vurda {

Expected<EventObjects> EventObjects::make() {
  EventObjects objects;
  objects.type_key_ = PyRef::steal(PyUnicode_InternFromString("type"));
  objects.result_key_ = PyRef::steal(PyUnicode_InternFromString("result"));
  objects.result_type_ = PyRef::steal(PyUnicode_InternFromString("turn.result"));
  if (!objects.type_key_ || !objects.result_key_ || !objects.result_type_) {
    return ModuleError::api_failure();
  }
  return objects;
}

void EventObjects::receive(std::string_view bytes) {
  lines_.receive_proving(bytes, [this](std::string_view line) { return take_line(line); });
}

void EventObjects::finish() {
  lines_.finish_proving([this](std::string_view line) { return take_line(line); });
}

PyRef EventObjects::take_event() {
  PyRef event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

Expected<void> EventObjects::take_failure() {
  if (!failure_) {
    return {};
  }
  ModuleError error = std::move(*failure_);
  failure_.reset();
  return error;
}

// True when the line became an event (and so is UTF-8), or when reading
// stops at a failure of the interpreter; false when it is skipped or not
// UTF-8, which the line splitter then decides.
bool EventObjects::take_line(std::string_view line) {
  if (failure_) {
    return true;
  }
  builder_.begin_text();
  const std::optional<JsonError> unreadable = read_json(line, builder_);
  if (builder_.not_utf8() || (unreadable && !builder_.failed())) {
    return false;
  }
  Expected<PyRef> made = builder_.take();
  if (!made) {
    failure_.emplace(std::move(made).error());
    return true;
  }
  PyRef event = std::move(*made);
  if (PyDict_CheckExact(event.get())) {
    // The builder's dicts hold exact str keys only, so these lookups run no
    // code of the interpreter's; what they find is held before anything else.
    PyRef type = PyRef::borrow(PyDict_GetItemWithError(event.get(), type_key_.get()));
    if (type && PyUnicode_CheckExact(type.get()) && PyUnicode_Compare(type.get(), result_type_.get()) == 0) {
      PyRef member = PyRef::borrow(PyDict_GetItemWithError(event.get(), result_key_.get()));
      if (member) {
        Expected<PyRef> copy = copy_containers(member.get());
        if (!copy) {
          failure_.emplace(std::move(copy).error());
          return true;
        }
        result_ = std::move(*copy);
      }
    }
  }
  pending_.push_back(std::move(event));
  return true;
}

}  // namespace vurda

// The agent's events made into Python objects from the tapes of its lines:
// run's events and result rule, without text for json.loads.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>

#include "output/event_tapes.h"
#include "py/module_error.h"
#include "py/py_ref.h"
#include "py/tape_objects.h"

namespace vurda {

// Builds the events of one tape after another, in the order of the output
// (each writer's in the order it wrote them), each the object run would put
// in its list; the "result" of the last result event that has one is kept
// apart (a copy, as run's result is beside its events). The tapes after the
// one that found the output's first bad byte count for nothing. Used with the
// interpreter lock held.
class EventObjects {
 public:
  [[nodiscard]] static PyExpected<EventObjects> make();

  // The next tape; requires !has_event(). Gives back the one before, all
  // built, so that its room serves again.
  [[nodiscard]] EventTape add(EventTape tape) noexcept;

  [[nodiscard]] bool has_event() const noexcept { return place_.texts < tape_.tape.texts; }
  // The oldest event not yet taken; requires has_event(). A failure is the
  // interpreter's (memory ran out), after which no event is built.
  [[nodiscard]] PyExpected<PyRef> take_event();
  void drop_events() noexcept;

  // The decoder error text of the output's first bad byte, once a tape found it.
  [[nodiscard]] const std::optional<std::string>& invalid_utf8() const noexcept { return invalid_utf8_; }
  // The last bytes of the lines that did not read as JSON, each ended by "\n".
  [[nodiscard]] const std::string& skipped_lines() const noexcept { return skipped_.bytes(); }
  [[nodiscard]] bool has_result() const noexcept { return static_cast<bool>(result_); }
  [[nodiscard]] PyRef take_result() noexcept { return std::move(result_); }

 private:
  EventObjects() = default;

  EventTape tape_;
  TapePlace place_;
  std::array<TapeObjects, most_tape_writers> builders_;  // by writer
  std::optional<std::string> invalid_utf8_;
  SkippedLines skipped_;
  PyRef result_;
  PyRef type_key_;
  PyRef result_key_;
  PyRef result_type_;
};

}  // namespace vurda

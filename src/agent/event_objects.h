// The agent's output made into Python objects line by line: run's events and
// result rule, without text for json.loads.
#pragma once

#include <Python.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "agent/output_lines.h"
#include "json/py_builder.h"
#include "lib/expected.h"
#include "lib/py_ref.h"

namespace vurda {

// Takes the output piece by piece; each line that parses becomes the object
// run would put in its list, waiting to be taken, and the "result" of the
// last result event that has one is kept apart (a copy, as run's result is
// beside its events). Lines are cut, checked and skipped as run's are. Used
// with the interpreter lock held.
class EventObjects {
 public:
  [[nodiscard]] static Expected<EventObjects> make();

  // Reads every line these bytes complete.
  void receive(std::string_view bytes);
  // Once the output has ended: its last line, if no "\n" ended it.
  void finish();

  [[nodiscard]] bool has_event() const noexcept { return !pending_.empty(); }
  // The oldest event not yet taken; requires has_event().
  [[nodiscard]] PyRef take_event();
  void drop_events() noexcept { pending_.clear(); }

  // The decoder error text of the output's first bad byte, once found.
  [[nodiscard]] const std::optional<std::string>& invalid_utf8() const noexcept { return lines_.invalid_utf8(); }
  [[nodiscard]] bool has_result() const noexcept { return static_cast<bool>(result_); }
  [[nodiscard]] PyRef take_result() noexcept { return std::move(result_); }

  // The interpreter's failure (memory ran out) while a line was made, once;
  // lines after it are not read.
  [[nodiscard]] Expected<void> take_failure();

 private:
  EventObjects() = default;
  bool take_line(std::string_view line);

  OutputLines lines_;
  PyObjectBuilder builder_;
  std::deque<PyRef> pending_;
  PyRef result_;
  std::optional<ModuleError> failure_;
  PyRef type_key_;
  PyRef result_key_;
  PyRef result_type_;
};

}  // namespace vurda

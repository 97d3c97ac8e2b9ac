// The agent's output recorded line by line for the builder of its events,
// without the interpreter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/output_lines.h"
#include "json/tape.h"

namespace vurda {

// Takes the output piece by piece; each line that reads as JSON goes onto a
// tape, from which EventObjects makes the object run would put in its list.
// Lines are cut, checked and skipped as run's are.
class EventTapes {
 public:
  // Records every line these bytes complete at the end of `tape`.
  void receive(std::string_view bytes, JsonTape& tape);
  // Once the output has ended: its last line, if no "\n" ended it.
  void finish(JsonTape& tape);

  // The decoder error text of the output's first bad byte, once found.
  [[nodiscard]] const std::optional<std::string>& invalid_utf8() const noexcept { return lines_.invalid_utf8(); }

 private:
  bool take_line(std::string_view line, JsonTape& tape);

  OutputLines lines_;
  TapeWriter writer_;
};

}  // namespace vurda

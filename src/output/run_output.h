// Reading the agent's standard output as a stream of JSON events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "lib/expected.h"
#include "output/output_lines.h"
#include "output/output_sink.h"

namespace vurda {

// What the stream yields, as compact JSON text ready for json.loads: each
// line is written once, as it is read, and nothing of it is held twice.
struct EventStream {
  // When events are wanted, the array of every line that parsed; else the
  // text of the "result" of the last result event that has one.
  std::string text;
  // Where the "result" of that event stands in `text`.
  WrittenSpan result{0, 0};

  [[nodiscard]] std::string_view result_text() const noexcept {
    return std::string_view(text).substr(result.begin, result.size);
  }
};

class ResultPicker;

// Reads the output line by line as it arrives, so that only the line being
// read is held, never the whole output; lines that do not parse are skipped.
// The outcome is the same however the output is cut into pieces.
class EventStreamReader final : public OutputSink {
 public:
  explicit EventStreamReader(bool events_wanted);
  ~EventStreamReader() override;

  // Reads every line these bytes complete; the rest waits for more.
  void receive(std::string_view bytes) override;

  // Once the output has ended: reads its last line, if no "\n" ended it, and
  // gives the stream. Fails with a RuntimeError when the output as a whole is
  // not UTF-8 or holds no result.
  [[nodiscard]] Expected<EventStream> finish();

 private:
  void read_line(std::string_view line);
  void pick_result(std::string_view line);
  void drop_if_invalid() noexcept;

  bool events_wanted_;
  EventStream stream_;
  JsonTextWriter writer_{stream_.text};   // with events
  std::unique_ptr<ResultPicker> picker_;  // without
  bool has_result_ = false;
  OutputLines lines_;
};

}  // namespace vurda

// Reading the agent's standard output as a stream of JSON events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/output_lines.h"
#include "agent/output_sink.h"
#include "lib/expected.h"

namespace vurda {

// What the stream yields, as compact JSON text ready for json.loads: each value
// is written once, as its line is read, and its parsed form released at once.
struct EventStream {
  std::string result_text;  // the "result" of the last result event that has one
  // When events are wanted, the array of every line that parsed; else empty.
  std::string events_text;
};

class LineHandler;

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
  void drop_if_invalid() noexcept;

  EventStream stream_;
  std::unique_ptr<LineHandler> handler_;  // writes into stream_
  OutputLines lines_;
  bool events_wanted_;
};

}  // namespace vurda

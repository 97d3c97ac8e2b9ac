#include "agent/run_output.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/messages.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vurda {
namespace {

// The written text of the one string "turn.result": a value is that string
// exactly when its compact text is this, since the writer writes each string
// in one fixed way.
constexpr std::string_view result_type_text = "\"turn.result\"";

}  // namespace

EventStreamReader::EventStreamReader(bool events_wanted)
    : events_wanted_(events_wanted), writer_(events_wanted ? stream_.text : line_text_) {
  if (events_wanted) {
    stream_.text.push_back('[');
  }
}

void EventStreamReader::receive(std::string_view bytes) {
  lines_.receive(bytes, [this](std::string_view line) { read_line(line); });
  drop_if_invalid();
}

Expected<EventStream> EventStreamReader::finish() {
  lines_.finish([this](std::string_view line) { read_line(line); });
  drop_if_invalid();
  std::string().swap(line_text_);
  if (const std::optional<std::string>& invalid = lines_.invalid_utf8(); invalid.has_value()) {
    return agent_error(AgentError::invalid_utf8_output, invalid.value());
  }
  if (!has_result_) {
    return agent_error(AgentError::missing_result);
  }
  if (events_wanted_) {
    stream_.text.push_back(']');
  }
  return std::move(stream_);
}

// Once a bad byte is found, nothing read so far can be used any more.
void EventStreamReader::drop_if_invalid() noexcept {
  if (lines_.invalid_utf8() && stream_.text.capacity() != 0) {
    std::string().swap(stream_.text);
  }
}

void EventStreamReader::read_line(std::string_view line) {
  std::string& out = events_wanted_ ? stream_.text : line_text_;
  if (!events_wanted_) {
    release_if_large(out);
  }
  const std::size_t before = out.size();
  // Every event but the first follows a ",".
  if (events_wanted_ && before > 1) {
    out.push_back(',');
  }
  // A line's text is seldom longer than the line: room for it at once, so
  // that the text of a huge line is not copied while it grows. At least
  // doubled, as not every library's reserve grows geometrically.
  if (out.capacity() < out.size() + line.size()) {
    out.reserve(std::max(out.size() + line.size(), 2 * out.capacity()));
  }
  writer_.begin_text();
  if (read_json(line, writer_)) {
    out.resize(before);
    return;
  }
  const std::optional<WrittenSpan> type = writer_.member("type");
  const std::optional<WrittenSpan> result = writer_.member("result");
  if (!type || !result || std::string_view(out).substr(type->begin, type->size) != result_type_text) {
    return;
  }
  has_result_ = true;
  stream_.result = *result;
  if (!events_wanted_) {
    // The line's text becomes the result's; the writer's next line goes
    // into the room the one before held, unless that was large.
    stream_.text.swap(line_text_);
    release_if_large(line_text_);
  }
}

}  // namespace vurda

#include "agent/event_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agent/messages.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

// `offset` is where the checked bytes begin in the output.
std::string decoder_error_text(const Utf8Error& error, std::size_t offset) {
  const std::string index = std::to_string(offset + error.index);
  if (!error.invalid_length) {
    return agent_detail(AgentDetail::incomplete_utf8, {index});
  }
  return agent_detail(AgentDetail::invalid_utf8, {std::to_string(*error.invalid_length), index});
}

// The written text of the one string "turn.result": a value is that string
// exactly when its compact text is this, since the writer writes each string
// in one fixed way.
constexpr std::string_view result_type_text = "\"turn.result\"";

// Room above this is handed back once its text is read, not kept for the next.
constexpr std::size_t max_kept_room = std::size_t{1} << 20;

void release_if_large(std::string& text) noexcept {
  if (text.capacity() > max_kept_room) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

// Calls `visit` with each line: split at "\n", a "\r" before it dropped, no
// empty line after a final "\n".
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const void* found = std::memchr(text.data(), '\n', text.size());
    if (found == nullptr) {
      visit(text);
      return;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    visit(line);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

EventStreamReader::EventStreamReader(bool events_wanted)
    : events_wanted_(events_wanted), writer_(events_wanted ? stream_.text : line_text_) {
  if (events_wanted) {
    stream_.text.push_back('[');
  }
}

void EventStreamReader::receive(std::string_view bytes) {
  if (invalid_utf8_) {
    return;
  }
  if (!open_line_.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      open_line_.append(bytes);
      return;
    }
    open_line_.append(bytes.substr(0, end + 1));
    read_lines(open_line_);
    release_if_large(open_line_);
    bytes.remove_prefix(end + 1);
  }
  // Complete lines are read where they lie; only the open one is copied.
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    open_line_.assign(bytes);
    return;
  }
  read_lines(bytes.substr(0, last + 1));
  open_line_.assign(bytes.substr(last + 1));
}

Expected<EventStream> EventStreamReader::finish() {
  read_lines(open_line_);
  std::string().swap(open_line_);
  std::string().swap(line_text_);
  if (invalid_utf8_) {
    return agent_error(AgentError::invalid_utf8_output, *invalid_utf8_);
  }
  if (!has_result_) {
    return agent_error(AgentError::missing_result);
  }
  if (events_wanted_) {
    stream_.text.push_back(']');
  }
  return std::move(stream_);
}

// `text` ends in "\n", or is the output's last line. A sequence cut off by
// "\n" is as invalid here as in the whole output, so the first bad byte
// gives the same failure as a check of the whole output would.
void EventStreamReader::read_lines(std::string_view text) {
  if (invalid_utf8_) {
    return;
  }
  if (const std::optional<Utf8Error> error = find_utf8_error(text)) {
    invalid_utf8_ = decoder_error_text(*error, checked_);
    // Nothing read so far can be used any more.
    std::string().swap(stream_.text);
    return;
  }
  checked_ += text.size();
  for_each_line(text, [this](std::string_view line) { read_line(line); });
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

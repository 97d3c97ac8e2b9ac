#include "output/run_output.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/handler.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/kept_room.h"
#include "messages/messages.h"

namespace vurda {
namespace {

// The written text of the one string "turn.result": a value is that string
// exactly when its compact text is this, since the writer writes each string
// in one fixed way.
constexpr std::string_view result_type_text = "\"turn.result\"";

constexpr std::string_view result_type = "turn.result";

}  // namespace

// Without events only a result line's "result" is ever used: of each line's
// object this writes the value of the member "result" alone and tells
// whether the member "type" is the string "turn.result"; every other part is
// only read. Of repeated keys the last one counts, as in the object itself.
class ResultPicker final : public JsonHandler {
 public:
  // `line_size` bounds the text of any member of the line.
  void begin_line(std::size_t line_size) {
    depth_ = 0;
    picking_ = Picked::none;
    is_result_type_ = false;
    has_result_ = false;
    line_size_ = line_size;
  }

  // After a line that read: whether its value is a result event with a
  // "result" member, whose text result_text() then holds.
  [[nodiscard]] bool has_result() const noexcept { return is_result_type_ && has_result_; }
  [[nodiscard]] std::string& result_text() noexcept { return result_text_; }

  void null() override {
    forward([](JsonHandler& handler) { handler.null(); });
    value_done();
  }
  void boolean(bool value) override {
    forward([=](JsonHandler& handler) { handler.boolean(value); });
    value_done();
  }
  void number(JsonNumber value) override {
    forward([=](JsonHandler& handler) { handler.number(value); });
    value_done();
  }
  void string(const JsonStringText& value) override {
    if (picking_ == Picked::type && depth_ == 1) {
      is_result_type_ = decoded_is_result_type(value);
      picking_ = Picked::none;
      return;
    }
    forward([&](JsonHandler& handler) { handler.string(value); });
    value_done();
  }
  void begin_array() override {
    forward([](JsonHandler& handler) { handler.begin_array(); });
    ++depth_;
  }
  void end_array() override {
    --depth_;
    forward([](JsonHandler& handler) { handler.end_array(); });
    value_done();
  }
  void begin_object() override {
    forward([](JsonHandler& handler) { handler.begin_object(); });
    ++depth_;
  }
  void key(const JsonStringText& key) override {
    if (depth_ == 1) {
      pick(key);
    } else {
      forward([&](JsonHandler& handler) { handler.key(key); });
    }
  }
  void end_object() override {
    --depth_;
    forward([](JsonHandler& handler) { handler.end_object(); });
    value_done();
  }

 private:
  enum class Picked : std::uint8_t { none, type, result };

  template <class Part>
  void forward(Part&& part) {
    if (picking_ == Picked::result) {
      part(member_writer_);
    }
  }

  bool decoded_is_result_type(const JsonStringText& value) {
    if (value.escapes == JsonStringText::Escapes::none) {
      return value.text == result_type;
    }
    // An escape stands for at least one byte in two or more.
    if (value.text.size() < result_type.size()) {
      return false;
    }
    bytes_.clear();
    value.decode(bytes_);
    return bytes_ == result_type;
  }

  void pick(const JsonStringText& key) {
    std::string_view name = key.text;
    if (key.escapes != JsonStringText::Escapes::none) {
      bytes_.clear();
      key.decode(bytes_);
      name = bytes_;
    }
    picking_ = name == "type" ? Picked::type : name == "result" ? Picked::result : Picked::none;
    if (picking_ == Picked::type) {
      // Whatever else the member holds, it is not that string.
      is_result_type_ = false;
    } else if (picking_ == Picked::result) {
      release_if_large(member_text_);
      // Room for the whole line at once, so that a huge result's text is not
      // copied while it grows.
      member_text_.reserve(line_size_);
      member_writer_.begin_text();
    }
  }

  // Ends a picked member once its whole value is written.
  void value_done() noexcept {
    if (depth_ != 1 || picking_ == Picked::none) {
      return;
    }
    if (picking_ == Picked::result) {
      result_text_.swap(member_text_);
      has_result_ = true;
    }
    picking_ = Picked::none;
  }

  std::string member_text_;
  JsonTextWriter member_writer_{member_text_};
  std::string result_text_;
  std::string bytes_;  // a decoded key or type
  std::size_t line_size_ = 0;
  std::size_t depth_ = 0;  // arrays and objects open
  Picked picking_ = Picked::none;
  bool is_result_type_ = false;
  bool has_result_ = false;
};

EventStreamReader::EventStreamReader(bool events_wanted) : events_wanted_(events_wanted) {
  if (events_wanted) {
    stream_.text.push_back('[');
  } else {
    picker_ = std::make_unique<ResultPicker>();
  }
}

EventStreamReader::~EventStreamReader() = default;

void EventStreamReader::receive(std::string_view bytes) {
  lines_.receive(bytes, [this](std::string_view line) { read_line(line); });
  drop_if_invalid();
}

Expected<EventStream> EventStreamReader::finish() {
  lines_.finish([this](std::string_view line) { read_line(line); });
  drop_if_invalid();
  picker_.reset();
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
  if (!events_wanted_) {
    pick_result(line);
    return;
  }
  std::string& out = stream_.text;
  const std::size_t before = out.size();
  // Every event but the first follows a ",".
  if (before > 1) {
    out.push_back(',');
  }
  // A line's text is seldom longer than the line: room for it at once, so
  // that the text of a huge line is not copied while it grows. Otherwise
  // four times the room: each move copies the text and touches fresh pages,
  // while room not yet written to takes no memory.
  if (out.capacity() < out.size() + line.size()) {
    out.reserve(std::max(out.size() + line.size(), 4 * out.capacity()));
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
}

void EventStreamReader::pick_result(std::string_view line) {
  picker_->begin_line(line.size());
  if (read_json(line, *picker_) || !picker_->has_result()) {
    return;
  }
  has_result_ = true;
  // The result's text becomes the stream's; the picker's next result goes
  // into the room the one before held, unless that was large.
  stream_.text.swap(picker_->result_text());
  stream_.result = WrittenSpan{0, stream_.text.size()};
  release_if_large(picker_->result_text());
}

}  // namespace vurda

#include "agent/event_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "lib/utf8.h"

namespace vurda {
namespace {

// The written text of the one string "turn.result": a value is that string
// exactly when its compact text is this, since the writer writes each string
// in one fixed way.
constexpr std::string_view result_type_text = "\"turn.result\"";

}  // namespace

// Takes the parts of each line from the reader: hands all of them on to the
// events writer, when events are wanted, and writes the values of the members
// "type" and "result" of a line's object on their own. Nothing else of a line
// is kept, and no line leaves a value behind.
class LineHandler final : public JsonHandler {
 public:
  explicit LineHandler(std::string* events_text) {
    if (events_text != nullptr) {
      events_.emplace(*events_text);
    }
  }
  LineHandler(const LineHandler&) = delete;
  LineHandler& operator=(const LineHandler&) = delete;
  ~LineHandler() = default;

  void begin_line() noexcept {
    if (events_) {
      events_->begin_text();
    }
    depth_ = 0;
    picking_ = Picked::none;
    has_type_ = false;
    has_result_ = false;
  }

  // After a line that parsed: whether its value is a result event with a
  // "result" member, whose text is then result_text().
  [[nodiscard]] bool has_result() const noexcept { return has_type_ && type_text_ == result_type_text && has_result_; }
  [[nodiscard]] const std::string& result_text() const noexcept { return result_text_; }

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
    forward([&](JsonHandler& handler) { handler.string(value); });
    value_done();
  }
  void begin_array() override {
    forward([](JsonHandler& handler) { handler.begin_array(); });
    ++depth_;
  }
  void end_array() override {
    forward([](JsonHandler& handler) { handler.end_array(); });
    --depth_;
    value_done();
  }
  void begin_object() override {
    forward([](JsonHandler& handler) { handler.begin_object(); });
    ++depth_;
  }
  void key(const JsonStringText& key) override {
    forward([&](JsonHandler& handler) { handler.key(key); });
    if (depth_ == 1) {
      pick(key);
    }
  }
  void end_object() override {
    forward([](JsonHandler& handler) { handler.end_object(); });
    --depth_;
    value_done();
  }

 private:
  enum class Picked : std::uint8_t { none, type, result };

  template <class Part>
  void forward(Part&& part) {
    if (events_) {
      part(*events_);
    }
    if (picking_ != Picked::none) {
      part(member_writer_);
    }
  }

  // A key of the line's object: its value is written when it is one of the two.
  void pick(const JsonStringText& key) {
    std::string_view name = key.text;
    if (key.escapes != JsonStringText::Escapes::none) {
      key_bytes_.clear();
      key.decode(key_bytes_);
      name = key_bytes_;
    }
    picking_ = name == "type" ? Picked::type : name == "result" ? Picked::result : Picked::none;
    if (picking_ != Picked::none) {
      member_text_.clear();
      member_writer_.begin_text();
    }
  }

  // Ends a picked member once its whole value is written; of repeated keys
  // the last one counts.
  void value_done() noexcept {
    if (depth_ != 1 || picking_ == Picked::none) {
      return;
    }
    if (picking_ == Picked::type) {
      type_text_.swap(member_text_);
      has_type_ = true;
    } else {
      result_text_.swap(member_text_);
      has_result_ = true;
    }
    picking_ = Picked::none;
  }

  std::optional<JsonTextWriter> events_;
  std::string member_text_;
  JsonTextWriter member_writer_{member_text_};
  std::string key_bytes_;
  std::string type_text_;
  std::string result_text_;
  std::size_t depth_ = 0;  // arrays and objects open
  Picked picking_ = Picked::none;
  bool has_type_ = false;
  bool has_result_ = false;
};

EventStreamReader::EventStreamReader(bool events_wanted)
    : handler_(std::make_unique<LineHandler>(events_wanted ? &stream_.events_text : nullptr)),
      events_wanted_(events_wanted) {
  if (events_wanted) {
    stream_.events_text.push_back('[');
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
  if (const std::optional<std::string>& invalid = lines_.invalid_utf8(); invalid.has_value()) {
    return ModuleError::deferred(ErrorClass::runtime_error, "invalid UTF-8 output: " + invalid.value());
  }
  // The text of a written value is never empty.
  if (stream_.result_text.empty()) {
    return ModuleError::deferred(ErrorClass::runtime_error, "codex output missing turn.result payload");
  }
  if (events_wanted_) {
    stream_.events_text.push_back(']');
  }
  return std::move(stream_);
}

// Once a bad byte is found, nothing read so far can be used any more.
void EventStreamReader::drop_if_invalid() noexcept {
  if (lines_.invalid_utf8() && stream_.events_text.capacity() != 0) {
    std::string().swap(stream_.events_text);
  }
}

void EventStreamReader::read_line(std::string_view line) {
  std::string& events_text = stream_.events_text;
  const std::size_t before = events_text.size();
  // Every event but the first follows a ",".
  if (events_wanted_ && events_text.size() > 1) {
    events_text.push_back(',');
  }
  handler_->begin_line();
  if (read_json(line, *handler_)) {
    events_text.resize(before);
    return;
  }
  if (handler_->has_result()) {
    stream_.result_text = handler_->result_text();
  }
}

}  // namespace vurda

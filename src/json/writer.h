// Writing JsonValues, or what the reader hands over, as compact JSON text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/handler.h"
#include "json/value.h"

namespace vurda {

// Appends the value's text to `out`: no whitespace outside strings, members in
// key order, every double with "." or an exponent so that it reads back as one.
void write_json(const JsonValue& value, std::string& out);

// Appends the values as the text of one array.
void write_json(std::span<const JsonValue> values, std::string& out);

// Appends to `out` the text that write_json writes for the value parse_json
// would make, straight from the parts a JsonReader hands over, without making
// that value. Members are written as they come and put into key order when
// their object closes; of repeated keys the last one stays. One writer serves
// many texts, its stacks keeping their room.
class JsonTextWriter final : public JsonHandler {
 public:
  explicit JsonTextWriter(std::string& out) noexcept : out_(out) {}

  // Forgets what the text before, finished or failed, left behind.
  void begin_text() noexcept;

  void null() override;
  void boolean(bool value) override;
  void number(JsonNumber value) override;
  void string(const JsonStringText& value) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(const JsonStringText& key) override;
  void end_object() override;

 private:
  struct Open {
    bool object;
    bool empty;
    std::size_t first_member;   // index of its first member record
    std::size_t content_begin;  // offset in `out` just after its bracket
  };
  // A member written into `out`, from its key to the end of its value.
  struct Member {
    std::size_t key_offset;  // the decoded key, in keys_
    std::size_t key_size;
    std::size_t begin;
    std::size_t end;
  };

  void before_value();
  void after_value() noexcept;
  void separate();
  void write_as_it_stands(std::string_view text);
  [[nodiscard]] std::string_view key_of(const Member& member) const noexcept;
  void put_in_key_order(const Open& object);

  std::string& out_;
  std::vector<Open> open_;
  std::vector<Member> members_;  // of the objects still open
  std::string keys_;
  std::string decoded_;  // of the last string whose text does not stand as written
  std::string reordered_;
};

}  // namespace vurda

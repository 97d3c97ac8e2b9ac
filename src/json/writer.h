// Writing JsonValues, or what the reader hands over, as compact JSON text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/handler.h"
#include "json/key_order.h"
#include "json/value.h"

namespace vurda {

// Appends the value's text to `out`: no whitespace outside strings, members in
// key order, every double with "." or an exponent so that it reads back as one.
void write_json(const JsonValue& value, std::string& out);

// Appends the values as the text of one array.
void write_json(std::span<const JsonValue> values, std::string& out);

// Where a written member's value stands in the writer's `out`.
struct WrittenSpan {
  std::size_t begin;
  std::size_t size;
};

// Appends to `out` the text that write_json writes for the value parse_json
// would make, straight from the parts that read_json hands over, without
// making that value. Members are written as they come and put into key order
// when their object closes (order_by_key). One writer serves many texts, its
// stacks keeping their room.
class JsonTextWriter final : public JsonHandler {
 public:
  explicit JsonTextWriter(std::string& out) noexcept : out_(out) {}

  // Forgets what the text before, finished or failed, left behind.
  void begin_text() noexcept;

  // After a text whose value is an object: where the value of its member
  // `key` was written, or nothing for another key or another value.
  [[nodiscard]] std::optional<WrittenSpan> member(std::string_view key) const noexcept;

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
    std::size_t keys_begin;     // where its keys begin in keys_
    std::size_t content_begin;  // offset in `out` just after its bracket
  };
  // A member written into `out`, from its key to the end of its value.
  struct Member {
    std::size_t key_offset;  // the decoded key, in keys_
    std::size_t key_size;
    std::size_t begin;
    std::size_t value_begin;
    std::size_t end;
  };

  // The order found for an object of these keys, in this order: objects of
  // one shape recur, and their order is then copied rather than sorted again.
  struct KnownOrder {
    std::string keys;                  // the object's keys one after another
    std::vector<std::size_t> sizes;    // of each key
    std::vector<std::size_t> members;  // the members to keep, in key order, by index
  };
  static constexpr std::size_t known_orders = 16;
  static constexpr std::size_t most_known_members = 32;

  [[nodiscard]] KeyOrder order_members(const Open& object, std::span<Member> members);
  void before_value();
  void after_value() noexcept;
  void separate();
  void write_as_it_stands(std::string_view text);
  [[nodiscard]] std::string_view key_of(const Member& member) const noexcept;
  void put_in_key_order(const Open& object);
  void move_in_place(const Open& object, std::span<Member> kept);
  void move_through_copy(const Open& object, std::span<Member> kept);
  // The member's text now begins at `begin` in `out`.
  static void relocate(Member& member, std::size_t begin) noexcept;

  std::string& out_;
  std::vector<Open> open_;
  // Of the objects still open; once the text's value is an object, its own.
  std::vector<Member> members_;
  std::string keys_;
  std::string decoded_;  // of the last string whose text does not stand as written
  std::string scratch_;  // the members of a large object in their new order
  std::vector<KnownOrder> known_orders_;
  std::vector<Member> reordered_;
};

}  // namespace vurda

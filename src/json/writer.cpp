#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "json/decimal_digits.h"
#include "json/key_order.h"

namespace vurda {

namespace {

// Doubles in plain notation while their decimal point lies within this many digits.
constexpr int max_plain_point = 16;
// Small doubles in plain notation while at most this many zeros follow the point.
constexpr int max_leading_zeros = 4;

void write_double(double value, std::string& out) {
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out.append("0.0");
    return;
  }
  const DecimalDigits decimal = shortest_digits(value);
  const std::string_view digits(decimal.digits, static_cast<std::size_t>(decimal.count));
  const int point = decimal.point;
  if (decimal.count <= point && point <= max_plain_point) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - decimal.count), '0');
    out.append(".0");
  } else if (0 < point && point <= max_plain_point) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (-max_leading_zeros <= point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char exponent[12];
    const std::to_chars_result written = std::to_chars(exponent, exponent + sizeof exponent, point - 1);
    out.append(exponent, written.ptr);
  }
}

template <class Integer>
void write_integer(Integer value, std::string& out) {
  char text[24];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  out.append(text, written.ptr);
}

void write_number(JsonNumber number, std::string& out) {
  switch (number.form()) {
    case JsonNumberForm::non_negative_integer:
      write_integer(number.as_uint64(), out);
      return;
    case JsonNumberForm::negative_integer:
      write_integer(number.as_int64(), out);
      return;
    case JsonNumberForm::floating:
      write_double(number.as_double(), out);
      return;
  }
}

void write_escape(char byte, std::string& out) {
  switch (byte) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      constexpr std::string_view hex_digits = "0123456789abcdef";
      const auto code = static_cast<unsigned char>(byte);
      const char escape[] = {'\\', 'u', '0', '0', hex_digits[code >> 4], hex_digits[code & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  for (;;) {
    const char* special = find_json_string_special(cursor, end);
    out.append(cursor, special);
    if (special == end) {
      break;
    }
    write_escape(*special, out);
    cursor = special + 1;
  }
  out.push_back('"');
}

void write_value(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonKind::null:
      out.append("null");
      return;
    case JsonKind::boolean:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case JsonKind::number:
      write_number(value.as_number(), out);
      return;
    case JsonKind::string:
      write_string(value.as_string(), out);
      return;
    case JsonKind::array:
      write_json(value.as_array(), out);
      return;
    case JsonKind::object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : value.as_object().members()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_string(member.key, out);
        out.push_back(':');
        write_value(member.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_json(const JsonValue& value, std::string& out) { write_value(value, out); }

void write_json(std::span<const JsonValue> values, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const JsonValue& value : values) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    write_value(value, out);
  }
  out.push_back(']');
}

void JsonTextWriter::begin_text() noexcept {
  open_.clear();
  members_.clear();
  keys_.clear();
}

std::optional<WrittenSpan> JsonTextWriter::member(std::string_view key) const noexcept {
  if (!open_.empty()) {
    return std::nullopt;
  }
  // Empty unless the text's value is an object, whose members are in key order.
  const auto found = std::lower_bound(
      members_.begin(), members_.end(), key,
      [this](const Member& member, std::string_view wanted) noexcept { return key_of(member) < wanted; });
  if (found == members_.end() || key_of(*found) != key) {
    return std::nullopt;
  }
  return WrittenSpan{found->value_begin, found->end - found->value_begin};
}

void JsonTextWriter::null() {
  before_value();
  out_.append("null");
  after_value();
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  after_value();
}

void JsonTextWriter::number(JsonNumber value) {
  before_value();
  write_number(value, out_);
  after_value();
}

void JsonTextWriter::string(const JsonStringText& value) {
  before_value();
  if (value.escapes == JsonStringText::Escapes::other) {
    decoded_.clear();
    value.decode(decoded_);
    write_string(decoded_, out_);
  } else {
    write_as_it_stands(value.text);
  }
  after_value();
}

void JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(Open{false, true, members_.size(), keys_.size(), out_.size()});
}

void JsonTextWriter::end_array() {
  out_.push_back(']');
  open_.pop_back();
  after_value();
}

void JsonTextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(Open{true, true, members_.size(), keys_.size(), out_.size()});
}

void JsonTextWriter::key(const JsonStringText& key) {
  separate();
  Member member{keys_.size(), 0, out_.size(), 0, 0};
  key.decode(keys_);
  member.key_size = keys_.size() - member.key_offset;
  if (key.escapes == JsonStringText::Escapes::other) {
    write_string(key_of(member), out_);
  } else {
    write_as_it_stands(key.text);
  }
  out_.push_back(':');
  member.value_begin = out_.size();
  members_.push_back(member);
}

void JsonTextWriter::end_object() {
  const Open object = open_.back();
  open_.pop_back();
  put_in_key_order(object);
  out_.push_back('}');
  // The members of the text's own value stay, for member(), until the next text.
  if (!open_.empty()) {
    keys_.resize(object.keys_begin);
    members_.resize(object.first_member);
  }
  after_value();
}

// Inside an array, a value after the first is preceded by a comma; inside an
// object, its key was.
void JsonTextWriter::before_value() {
  if (!open_.empty() && !open_.back().object) {
    separate();
  }
}

void JsonTextWriter::after_value() noexcept {
  if (!open_.empty() && open_.back().object) {
    members_.back().end = out_.size();
  }
}

void JsonTextWriter::separate() {
  Open& innermost = open_.back();
  if (!innermost.empty) {
    out_.push_back(',');
  }
  innermost.empty = false;
}

// A string whose text, between the quotes, is already what write_string writes.
void JsonTextWriter::write_as_it_stands(std::string_view text) {
  out_.push_back('"');
  out_.append(text);
  out_.push_back('"');
}

std::string_view JsonTextWriter::key_of(const Member& member) const noexcept {
  return std::string_view(keys_).substr(member.key_offset, member.key_size);
}

// Objects with more members are reordered through a copy: moving members in
// place costs a pass over the object per member.
constexpr std::size_t max_members_moved_in_place = 16;

// Copies of members this large are not kept for the next object; objects up
// to this size are reordered through a copy, which is a single pass, and only
// larger ones in place, so that a huge member is not held twice.
constexpr std::size_t max_kept_scratch = std::size_t{1} << 20;

// As order_by_key, through the order kept for the last object of the same
// keys in the same order, if it was not in order already.
KeyOrder JsonTextWriter::order_members(const Open& object, std::span<Member> members) {
  const auto key = [this](const Member& member) noexcept { return key_of(member); };
  const std::string_view keys = std::string_view(keys_).substr(object.keys_begin);
  if (members.size() < 2 || members.size() > most_known_members || keys.empty()) {
    return order_by_key(members, key);
  }
  if (known_orders_.empty()) {
    known_orders_.resize(known_orders);
  }
  KnownOrder& known =
      known_orders_[(members.size() * 31 + keys.size() * 7 + static_cast<unsigned char>(keys.back())) % known_orders];
  const auto same_sizes = [&] {
    return std::equal(known.sizes.begin(), known.sizes.end(), members.begin(), members.end(),
                      [](std::size_t size, const Member& member) { return size == member.key_size; });
  };
  if (known.keys == keys && same_sizes()) {
    reordered_.clear();
    for (const std::size_t index : known.members) {
      reordered_.push_back(members[index]);
    }
    std::copy(reordered_.begin(), reordered_.end(), members.begin());
    return {reordered_.size(), true};
  }
  // Each member's index rides along in its `end` while they are ordered.
  reordered_.assign(members.begin(), members.end());
  for (std::size_t index = 0; index < members.size(); ++index) {
    members[index].end = index;
  }
  const KeyOrder order = order_by_key(members, key);
  known.keys.assign(keys);
  known.sizes.clear();
  for (const Member& member : reordered_) {
    known.sizes.push_back(member.key_size);
  }
  known.members.clear();
  if (!order.changed) {
    // Not kept: an object in order already costs one pass to find so.
    known.sizes.clear();
    known.keys.clear();
  }
  for (std::size_t index = 0; index < order.kept; ++index) {
    const std::size_t original = members[index].end;
    known.members.push_back(original);
    members[index] = reordered_[original];
  }
  return order;
}

void JsonTextWriter::put_in_key_order(const Open& object) {
  const std::span<Member> members = std::span<Member>(members_).subspan(object.first_member);
  const KeyOrder order = order_members(object, members);
  if (!order.changed) {
    return;
  }
  const std::span<Member> kept = members.first(order.kept);
  if (out_.size() - object.content_begin > max_kept_scratch && kept.size() <= max_members_moved_in_place) {
    move_in_place(object, kept);
  } else {
    move_through_copy(object, kept);
  }
  members_.resize(object.first_member + order.kept);
}

// So that a huge member is never held twice: each member in turn is rotated
// to the front of what is not placed yet; what is left after the last one
// (the commas, and the members of repeated keys) is cut off; and the members
// are spread apart again, from the last, to take their commas.
void JsonTextWriter::move_in_place(const Open& object, std::span<Member> kept) {
  std::size_t cursor = object.content_begin;
  for (std::size_t index = 0; index < kept.size(); ++index) {
    Member& placed = kept[index];
    const std::size_t size = placed.end - placed.begin;
    std::rotate(out_.begin() + static_cast<std::ptrdiff_t>(cursor),
                out_.begin() + static_cast<std::ptrdiff_t>(placed.begin),
                out_.begin() + static_cast<std::ptrdiff_t>(placed.end));
    for (Member& waiting : kept.subspan(index + 1)) {
      if (waiting.begin < placed.begin) {
        relocate(waiting, waiting.begin + size);
      }
    }
    relocate(placed, cursor);
    cursor += size;
  }
  out_.resize(cursor + kept.size() - 1);
  for (std::size_t index = kept.size() - 1; index > 0; --index) {
    Member& spread = kept[index];
    std::memmove(out_.data() + spread.begin + index, out_.data() + spread.begin, spread.end - spread.begin);
    out_[spread.begin + index - 1] = ',';
    relocate(spread, spread.begin + index);
  }
}

void JsonTextWriter::move_through_copy(const Open& object, std::span<Member> kept) {
  scratch_.clear();
  for (Member& member : kept) {
    if (!scratch_.empty()) {
      scratch_.push_back(',');
    }
    const std::size_t begin = object.content_begin + scratch_.size();
    scratch_.append(out_, member.begin, member.end - member.begin);
    relocate(member, begin);
  }
  out_.resize(object.content_begin);
  out_.append(scratch_);
  if (scratch_.capacity() > max_kept_scratch) {
    std::string().swap(scratch_);
  }
}

void JsonTextWriter::relocate(Member& member, std::size_t begin) noexcept {
  member.value_begin = begin + (member.value_begin - member.begin);
  member.end = begin + (member.end - member.begin);
  member.begin = begin;
}

}  // namespace vurda

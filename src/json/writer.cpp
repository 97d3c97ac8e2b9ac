#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/decimal_digits.h"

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
  open_.push_back(Open{false, true, members_.size(), out_.size()});
}

void JsonTextWriter::end_array() {
  out_.push_back(']');
  open_.pop_back();
  after_value();
}

void JsonTextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(Open{true, true, members_.size(), out_.size()});
}

void JsonTextWriter::key(const JsonStringText& key) {
  separate();
  Member member{keys_.size(), 0, out_.size(), 0};
  key.decode(keys_);
  member.key_size = keys_.size() - member.key_offset;
  if (key.escapes == JsonStringText::Escapes::other) {
    write_string(key_of(member), out_);
  } else {
    write_as_it_stands(key.text);
  }
  out_.push_back(':');
  members_.push_back(member);
}

void JsonTextWriter::end_object() {
  const Open object = open_.back();
  open_.pop_back();
  put_in_key_order(object);
  out_.push_back('}');
  if (members_.size() > object.first_member) {
    keys_.resize(members_[object.first_member].key_offset);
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

void JsonTextWriter::put_in_key_order(const Open& object) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(object.first_member);
  // std::string_view compares bytes as unsigned char, the order of JsonObject.
  const auto key_less = [this](const Member& left, const Member& right) noexcept {
    return key_of(left) < key_of(right);
  };
  const auto not_ascending = [&](const Member& left, const Member& right) noexcept { return !key_less(left, right); };
  if (std::adjacent_find(first, members_.end(), not_ascending) == members_.end()) {
    return;  // already in strict key order, as from a writer that sorts, or with one member
  }
  // Equal keys keep their text order, by where they were written; std::sort
  // then needs no scratch buffer, unlike std::stable_sort.
  std::sort(first, members_.end(), [&](const Member& left, const Member& right) noexcept {
    return key_less(left, right) || (!key_less(right, left) && left.begin < right.begin);
  });
  // Equal keys now stand together in text order: the last of them stays.
  reordered_.clear();
  std::size_t kept = object.first_member;
  for (std::size_t index = object.first_member; index < members_.size(); ++index) {
    if (index + 1 < members_.size() && key_of(members_[index]) == key_of(members_[index + 1])) {
      continue;
    }
    Member member = members_[index];
    if (!reordered_.empty()) {
      reordered_.push_back(',');
    }
    const std::size_t begin = object.content_begin + reordered_.size();
    reordered_.append(out_, member.begin, member.end - member.begin);
    member.end = begin + (member.end - member.begin);
    member.begin = begin;
    members_[kept++] = member;
  }
  members_.resize(kept);
  out_.resize(object.content_begin);
  out_.append(reordered_);
}

}  // namespace vurda

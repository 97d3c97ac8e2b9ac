/*
 * Checks the JSON reader, the value types and the writer against tables of texts with hand-written
 * outcomes. A rejected text must give its message, line and column; an accepted one must equal a
 * value made by small builder functions; a written value must give exact compact text. A later
 * part compares two ways to the same output: parse_json followed by write_json, and read_json
 * feeding a JsonTextWriter with no value tree between. The table of edge-case errors serves both
 * the parser and that direct path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace vurda {

// Lets gtest show values as their JSON text.
void PrintTo(const JsonValue& value, std::ostream* out) {
  // The function stands in the namespace of JsonValue rather than the unnamed one below, since
  // gtest finds PrintTo through the namespace of the argument's type.
  std::string text;
  write_json(value, text);
  *out << text;
}

namespace {

using namespace std::string_literals;

constexpr std::uint64_t max_uint64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t min_int64 = std::numeric_limits<std::int64_t>::min();

JsonValue uint_value(std::uint64_t value) { return JsonValue(JsonNumber::from_uint64(value)); }
// A non-negative argument gives the same number as uint_value does: from_int64(5) equals
// from_uint64(5).
JsonValue int_value(std::int64_t value) { return JsonValue(JsonNumber::from_int64(value)); }
// Keeps the double form for whole numbers as well, so double_value(1.0) does not equal
// uint_value(1); the tables use this to tell `1.0` from `1`.
JsonValue double_value(double value) { return JsonValue(JsonNumber::from_double(value)); }
JsonValue string_value(std::string text) { return JsonValue(std::move(text)); }
JsonValue array_value(std::vector<JsonValue> elements) { return JsonValue(JsonArray(std::move(elements))); }
// The tables hand over members in key order without repeats, which is how the reader's objects are
// expected to come out.
JsonValue object_value(std::vector<JsonMember> members) { return JsonValue(JsonObject(std::move(members))); }

// Joins the parts; it also keeps g++ 12 from a false -Wrestrict on chains of string +.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    text.append(part);
  }
  return text;
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text.append(part);
  }
  return text;
}

// Control bytes and non-ASCII bytes as escapes, so that failing cases read well.
std::string visible(std::string_view text) {
  std::string shown;
  for (const char byte : text) {
    // The cast comes first because char may be signed: byte 0xC3 would then be negative and give a
    // negative index into the digits.
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x20 || code >= 0x7F) {
      constexpr std::string_view hex_digits = "0123456789abcdef";
      shown += "\\x";
      // For 0xC3 the high half is 12, giving `c`, and the low half 3, giving `3`, so the byte is
      // shown as `\xc3`.
      shown += hex_digits[code >> 4];
      shown += hex_digits[code & 0xF];
    } else {
      shown += byte;
    }
  }
  // 77 bytes and three dots make 80. The cut may fall inside an escape, which matters little, as
  // the text is used for messages alone.
  return shown.size() > 80 ? shown.substr(0, 77) + "..." : shown;
}

std::string written(const JsonValue& value) {
  std::string text;
  write_json(value, text);
  return text;
}

// ---- Reader: rejected texts ----

struct ErrorCase {
  // An owning string with its length, because a case may hold a zero byte inside the text, where a
  // plain character pointer would end early.
  std::string text;
  std::string_view message;
  std::uint64_t line;
  std::uint64_t column;
};

void PrintTo(const ErrorCase& error_case, std::ostream* out) { *out << '`' << visible(error_case.text) << '`'; }

class RejectedText : public testing::TestWithParam<ErrorCase> {};

TEST_P(RejectedText, GivesMessageAtPosition) {
  const ErrorCase& expected = GetParam();
  const JsonParseResult result = parse_json(expected.text);
  // If the text is accepted by mistake, the value is printed through PrintTo, which tells what the
  // reader took it for.
  ASSERT_FALSE(result.has_value()) << testing::PrintToString(result.value());
  EXPECT_EQ(std::string_view(result.error().message), expected.message);
  EXPECT_EQ(result.error().line, expected.line);
  EXPECT_EQ(result.error().column, expected.column);
}

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_separator = "expected `,` or `]`";
constexpr std::string_view expected_object_separator = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view out_of_range = "number out of range";
// The doubled backslashes put the escapes into the message as typed; it holds no control
// characters itself.
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

// The edge cases of reading, one of each.
const std::vector<ErrorCase> edge_case_errors = {
    ErrorCase{"", eof_value, 1, 0},
    ErrorCase{" \t\r\n", eof_value, 2, 0},
    ErrorCase{"nul", eof_value, 1, 3},
    ErrorCase{"nulx", expected_ident, 1, 4},
    ErrorCase{"nullx", trailing_characters, 1, 5},
    ErrorCase{"1 2", trailing_characters, 1, 3},
    ErrorCase{"0x10", trailing_characters, 1, 2},
    ErrorCase{"[1,2,]", trailing_comma, 1, 6},
    ErrorCase{"{\"a\":1,}", trailing_comma, 1, 8},
    ErrorCase{"[\n1,\n2,\n]", trailing_comma, 4, 1},
    ErrorCase{"[1 2]", expected_list_separator, 1, 4},
    ErrorCase{"{\"a\":1 \"b\":2}", expected_object_separator, 1, 8},
    ErrorCase{"{1:2}", key_must_be_string, 1, 2},
    ErrorCase{"{\"a\" 1}", expected_colon, 1, 6},
    ErrorCase{"[,1]", expected_value, 1, 2},
    ErrorCase{"[", eof_list, 1, 1},
    ErrorCase{"{\"a\":1", eof_object, 1, 6},
    ErrorCase{"[1,", eof_value, 1, 3},
    ErrorCase{repeat("[", 128), recursion_limit, 1, 128},
    ErrorCase{"\"a\tb\"", control_character, 1, 3},
    ErrorCase{"\"\xC3\xA9\x01\"", control_character, 1, 4},
    ErrorCase{"\"a\nb\"", control_character, 2, 0},
    ErrorCase{"\"\\ud800\"", unexpected_end_of_hex_escape, 1, 8},
    ErrorCase{"\"\\udc00\"", lone_surrogate, 1, 7},
    ErrorCase{"\"\\u12G4\"", invalid_escape, 1, 7},
    ErrorCase{"\"\\x\"", invalid_escape, 1, 3},
    ErrorCase{"01", invalid_number, 1, 2},
    ErrorCase{"-", eof_value, 1, 1},
    ErrorCase{"-a", invalid_number, 1, 2},
    ErrorCase{"1.", eof_value, 1, 2},
    ErrorCase{"1.a", invalid_number, 1, 3},
    ErrorCase{"+1", expected_value, 1, 1},
    ErrorCase{".5", expected_value, 1, 1},
    ErrorCase{"NaN", expected_value, 1, 1},
    ErrorCase{"1e400", out_of_range, 1, 5},
    ErrorCase{"1.7976931348623158e308", out_of_range, 1, 22},
    ErrorCase{"1e99999999999", out_of_range, 1, 12},
};
// In `[1 2]` the column is that of the wrong byte, the fourth. A number out of range is reported
// at the byte that settles it: `1e400` at 5, its end, but `1e99999999999` at 12, one byte before
// its end, because the tenth exponent digit already makes 9999999999, more than 2147483647.
INSTANTIATE_TEST_SUITE_P(EdgeCases, RejectedText, testing::ValuesIn(edge_case_errors));

// Texts that end too early, at every place where that can happen.
const std::vector<ErrorCase> end_of_text_errors = {
    ErrorCase{"   ", eof_value, 1, 3},      // whitespace only
    ErrorCase{"{\"a\":", eof_value, 1, 5},  // after ":"
    ErrorCase{"{\"a\": \n", eof_value, 2, 0},
    ErrorCase{"{\"a\":1,", eof_value, 1, 7},  // after "," in an object
    ErrorCase{"[1, ", eof_value, 1, 4},
    ErrorCase{"tr", eof_value, 1, 2},  // inside literals
    ErrorCase{"fals", eof_value, 1, 4},
    ErrorCase{"1e", eof_value, 1, 2},   // after the exponent letter
    ErrorCase{"1E+", eof_value, 1, 3},  // and its sign
    ErrorCase{"-1.5e-", eof_value, 1, 6},
    ErrorCase{"[1", eof_list, 1, 2},  // after an element
    ErrorCase{"[[] ", eof_list, 1, 4},
    ErrorCase{"[\t", eof_list, 1, 2},
    ErrorCase{"{", eof_object, 1, 1},
    ErrorCase{"{ ", eof_object, 1, 2},
    ErrorCase{"{\"a\"", eof_object, 1, 4},  // after a key
    ErrorCase{"{\"a\"\r\n", eof_object, 2, 0},
    ErrorCase{"{\"a\":{} ", eof_object, 1, 8},  // after a member
    ErrorCase{"\"abc", eof_string, 1, 4},       // inside a string
    ErrorCase{"{\"ab", eof_string, 1, 4},       // inside a key
    ErrorCase{"\"\\", eof_string, 1, 2},        // after a backslash
    ErrorCase{"\"\\u", eof_string, 1, 3},       // among the hex digits
    ErrorCase{"\"\\u12", eof_string, 1, 5},
    ErrorCase{"\"\\u12G", eof_string, 1, 6},   // fewer than four left: no digit judged
    ErrorCase{"\"\\ud800", eof_string, 1, 7},  // where the second escape must begin
    ErrorCase{"\"\\ud800\\", eof_string, 1, 8},
    ErrorCase{"\"\\ud800\\u", eof_string, 1, 9},
    ErrorCase{"\"\\ud800\\udc0", eof_string, 1, 12},
};
INSTANTIATE_TEST_SUITE_P(EndOfText, RejectedText, testing::ValuesIn(end_of_text_errors));

// Each message, from every place that gives it.
const std::vector<ErrorCase> message_errors = {
    ErrorCase{"{\"a\"}", expected_colon, 1, 5},
    ErrorCase{"{\"a\"\n;1}", expected_colon, 2, 1},
    ErrorCase{"[1}", expected_list_separator, 1, 3},
    ErrorCase{"[1x]", expected_list_separator, 1, 3},  // a number ends at a letter
    ErrorCase{"[nullx]", expected_list_separator, 1, 6},
    ErrorCase{"{\"a\":1]", expected_object_separator, 1, 7},
    ErrorCase{"{\"a\":truex}", expected_object_separator, 1, 10},
    ErrorCase{"nUll", expected_ident, 1, 2},
    ErrorCase{"tru e", expected_ident, 1, 4},
    ErrorCase{"fals3", expected_ident, 1, 5},
    ErrorCase{"{\n  \"a\": tru\n}", expected_ident, 3, 0},  // the wrong byte is a line feed
    ErrorCase{"]", expected_value, 1, 1},
    ErrorCase{"}", expected_value, 1, 1},
    ErrorCase{"'a'", expected_value, 1, 1},
    ErrorCase{"Infinity", expected_value, 1, 1},
    ErrorCase{"-Infinity", invalid_number, 1, 2},
    ErrorCase{"{\"a\":}", expected_value, 1, 6},
    ErrorCase{"[\n\"\xC3\xA9\",x]", expected_value, 2, 6},  // columns count bytes
    ErrorCase{"\f1", expected_value, 1, 1},                 // only four whitespace bytes
    ErrorCase{"\v1", expected_value, 1, 1},
    ErrorCase{concat({"\xEF\xBB\xBF", "1"}), expected_value, 1, 1},  // byte-order mark
    ErrorCase{concat({"[\xC2\xA0", "1]"}), expected_value, 1, 2},    // no-break space
    ErrorCase{"1\f", trailing_characters, 1, 2},
    ErrorCase{"\"\\U0041\"", invalid_escape, 1, 3},
    ErrorCase{"\"\\'\"", invalid_escape, 1, 3},
    ErrorCase{"\"\\uG234\"", invalid_escape, 1, 7},  // reported after the fourth digit
    ErrorCase{"\"\\u123 \"", invalid_escape, 1, 7},
    ErrorCase{"\"\\ud800\\uzzzz\"", invalid_escape, 1, 13},
    ErrorCase{"-01", invalid_number, 1, 3},
    ErrorCase{"00", invalid_number, 1, 2},
    ErrorCase{"-.5", invalid_number, 1, 2},
    ErrorCase{"1.e5", invalid_number, 1, 3},
    ErrorCase{"1ea", invalid_number, 1, 3},
    ErrorCase{"1e+x", invalid_number, 1, 4},
    ErrorCase{"1e--1", invalid_number, 1, 4},
    ErrorCase{"-1e400", out_of_range, 1, 6},
    ErrorCase{"[1e400]", out_of_range, 1, 6},  // just after the number
    ErrorCase{"1e309", out_of_range, 1, 5},
    ErrorCase{"18e307x", out_of_range, 1, 6},                            // overflow of the product
    ErrorCase{"1e2147483648", out_of_range, 1, 12},                      // overflow of the exponent
    ErrorCase{"1e21474836470000", out_of_range, 1, 13},                  // at the digit that overflows
    ErrorCase{"184467440737095516160e2147483647", out_of_range, 1, 32},  // exponent saturates
    ErrorCase{"\"\x1f\"", control_character, 1, 2},
    ErrorCase{"\"\0\""s, control_character, 1, 2},
    ErrorCase{"{\"a\x1f\":1}", control_character, 1, 4},  // in a key
    ErrorCase{"\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\x1f\"", control_character, 1, 12},
    ErrorCase{"\"aaaaaaaaaaaaaaaaaaa\r\"", control_character, 1, 21},
    ErrorCase{"{\"a\":1,2}", key_must_be_string, 1, 8},
    ErrorCase{"{'a':1}", key_must_be_string, 1, 2},
    ErrorCase{"{\"a\":1,]", key_must_be_string, 1, 8},
    ErrorCase{"\"\\udfff\"", lone_surrogate, 1, 7},
    ErrorCase{"\"\\ud800\\u0041\"", lone_surrogate, 1, 13},  // second unit not trailing
    ErrorCase{"\"\\ud800\\ud800\"", lone_surrogate, 1, 13},
    ErrorCase{"\"\\ud800a\"", unexpected_end_of_hex_escape, 1, 8},
    ErrorCase{"\"\\udbff\\n\"", unexpected_end_of_hex_escape, 1, 9},  // backslash, but not "u"
    ErrorCase{"[1, ]", trailing_comma, 1, 5},
    ErrorCase{"{\"a\":1 , }", trailing_comma, 1, 10},
    ErrorCase{"[1,\r\n2,\r\n]", trailing_comma, 3, 1},
    ErrorCase{"{}}", trailing_characters, 1, 3},
    ErrorCase{"\"a\"\"b\"", trailing_characters, 1, 4},
    ErrorCase{"1 \n x", trailing_characters, 2, 2},
    ErrorCase{repeat("{\"a\":", 128), recursion_limit, 1, 636},
    ErrorCase{concat({repeat("[", 127), "{"}), recursion_limit, 1, 128},
    ErrorCase{repeat("[{\"k\":", 64), recursion_limit, 1, 380},  // the 128th opener stands at 379
};
// The nesting positions come from counting: `{"a":` is five bytes, so 127 accepted openers take
// 127 * 5 = 635 and the refused one stands at 636. `1e21474836470000` fails at 13, since
// 2147483647 still fits and the eleventh exponent digit, byte 2 + 11, goes beyond it.
INSTANTIATE_TEST_SUITE_P(Messages, RejectedText, testing::ValuesIn(message_errors));

// ---- Reader: prefixes ----

// Every proper prefix of a valid text ends it too early: it must be rejected
// at its end with one of the EOF messages, unless it is a valid text itself.
TEST(Reader, ProperPrefixesEndTooEarly) {
  // The cuts fall inside literals, numbers, escapes and surrogate pairs as well as between tokens;
  // the second text has real line feeds, which move the expected line.
  const std::vector<std::string> texts = {
      "{\"a\":[1,-2.5e+3,true,null,\"x\\u00e9\\ud83d\\ude00\"],\"b\":{}}",
      "[\n  {\"key\" : \"va\\\"lue\"},\r\n  [false, 0.5E-7, -0]\n]",
      "-123.456e789",
      "\"\\ud83d\\ude00\\n\"",
  };
  for (const std::string& text : texts) {
    for (std::size_t length = 0; length < text.size(); ++length) {
      // The prefix is a view into the whole text, not a copy, so a reader that ran past its end
      // would meet the next byte of the text and could take it for part of the input.
      const std::string_view prefix(text.data(), length);
      SCOPED_TRACE(visible(prefix));
      const JsonParseResult result = parse_json(prefix);
      // `-123` from the third text, for one, is whole by itself, while a cut in the other texts
      // leaves a container or a string open.
      if (result.has_value()) {
        // Only a number can be cut into a shorter valid text.
        EXPECT_EQ(result.value().kind(), JsonKind::number);
        continue;
      }
      // Ten characters are compared, the length of the beginning that the four EOF messages share.
      EXPECT_EQ(std::string_view(result.error().message).substr(0, 10), "EOF while ");
      const std::size_t last_line_feed = prefix.rfind('\n');
      const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
      EXPECT_EQ(result.error().line, 1 + static_cast<std::uint64_t>(std::count(prefix.begin(), prefix.end(), '\n')));
      EXPECT_EQ(result.error().column, length - line_start);
    }
  }
}

// ---- Reader: accepted texts ----

struct AcceptedCase {
  std::string text;
  // Built by hand from the helpers, not read from text, so that a mistake of the reader cannot
  // stand on both sides of the comparison.
  JsonValue value;
};

void PrintTo(const AcceptedCase& accepted, std::ostream* out) { *out << '`' << visible(accepted.text) << '`'; }

class AcceptedText : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedText, GivesValue) {
  const JsonParseResult result = parse_json(GetParam().text);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result.value(), GetParam().value);
}

// The case with `1` has all four whitespace bytes both before and after the value.
const std::vector<AcceptedCase> literal_texts = {
    AcceptedCase{"null", JsonValue()},
    AcceptedCase{"true", JsonValue(true)},
    AcceptedCase{"false", JsonValue(false)},
    AcceptedCase{" \t\r\n1 \t\r\n", uint_value(1)},
    AcceptedCase{"[null,true,false]", array_value({JsonValue(), JsonValue(true), JsonValue(false)})},
};
INSTANTIATE_TEST_SUITE_P(Literals, AcceptedText, testing::ValuesIn(literal_texts));

// Form and value of numbers; doubles compare bit for bit, so the sign of zero counts.
const std::vector<AcceptedCase> number_texts = {
    AcceptedCase{"0", uint_value(0)},
    AcceptedCase{"123", uint_value(123)},
    AcceptedCase{"18446744073709551615", uint_value(max_uint64)},
    AcceptedCase{"18446744073709551616", double_value(18446744073709551616.0)},
    AcceptedCase{"-1", int_value(-1)},
    AcceptedCase{"-9223372036854775808", int_value(min_int64)},
    AcceptedCase{"-9223372036854775809", double_value(-9223372036854775808.0)},
    AcceptedCase{"-18446744073709551616", double_value(-18446744073709551616.0)},
    AcceptedCase{"-0", double_value(-0.0)},
    AcceptedCase{"-0.0", double_value(-0.0)},
    AcceptedCase{"0.0", double_value(0.0)},
    AcceptedCase{"1.0", double_value(1.0)},
    AcceptedCase{"1e2", double_value(100.0)},
    AcceptedCase{"1E+2", double_value(100.0)},
    AcceptedCase{"100e-2", double_value(1.0)},
    AcceptedCase{"0.5", double_value(0.5)},
    AcceptedCase{"0.3", double_value(0.3)},  // divides by 10, never multiplies by 0.1
    AcceptedCase{"-2.5e-3", double_value(-0.0025)},
    AcceptedCase{"0.30000000000000004", double_value(0.30000000000000004)},
    AcceptedCase{"1.7976931348623157e308", double_value(1.7976931348623157e308)},
    AcceptedCase{"2.2250738585072014e-308", double_value(2.2250738585072014e-308)},
    AcceptedCase{"1e-320", double_value(1e-320)},  // divides twice
    AcceptedCase{"4.9e-324", double_value(5e-324)},
    AcceptedCase{"2e-324", double_value(0.0)},
    AcceptedCase{"1e-400", double_value(0.0)},
    AcceptedCase{"-1e-400", double_value(-0.0)},
    AcceptedCase{"0e99999999999", double_value(0.0)},
    AcceptedCase{"-0e99999999999", double_value(-0.0)},
    AcceptedCase{"1e-99999999999", double_value(0.0)},
    AcceptedCase{"-5e-21474836480123", double_value(-0.0)},
    AcceptedCase{"0e400", double_value(0.0)},
    AcceptedCase{"0.01e-2147483647", double_value(0.0)},                             // saturates, never wraps
    AcceptedCase{"1e-301", double_value(9.999999999999999e-302)},                    // not the nearest double
    AcceptedCase{"18446744073709551619200e-23", double_value(0.18446744073709553)},  // dropped digits stay dropped
    AcceptedCase{"18446744073709551616360.133e-35", double_value(1.844674407370955e-13)},  // fraction taken after drop
};
// 18446744073709551615 is the largest uint64, so one more becomes a double, as does `-0`, since
// integers have no negative zero. 2e-324 lies below half the smallest double, about 2.47e-324, and
// becomes zero. In `0.01e-2147483647` the two fraction digits would take the exponent to
// -2147483649, past the range of 32 bits, and the outcome must still be zero.
INSTANTIATE_TEST_SUITE_P(Numbers, AcceptedText, testing::ValuesIn(number_texts));

// The expected zero byte needs the `s` suffix: without it the string would end before that byte
// and be empty.
const std::vector<AcceptedCase> string_texts = {
    AcceptedCase{"\"\"", string_value("")},
    AcceptedCase{"\"\\u0000\"", string_value("\0"s)},
    AcceptedCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", string_value("\"\\/\b\f\n\r\t")},
    AcceptedCase{"\"\\u0041\\u00e9\\u20AC\\uFFFF\"", string_value("A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF")},
    AcceptedCase{"\"\\ud83d\\ude00\"", string_value("\xF0\x9F\x98\x80")},
    AcceptedCase{"\"\\uDBFF\\uDFFF\"", string_value("\xF4\x8F\xBF\xBF")},
    AcceptedCase{"\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\"", string_value("/\x7F\xC3\xA9\xF0\x9F\x98\x80")},
    AcceptedCase{concat({"\"", repeat("abcdefgh", 3), "\\n", repeat("\xC3\xA9", 9), "\\\"x\""}),
                 string_value(concat({repeat("abcdefgh", 3), "\n", repeat("\xC3\xA9", 9), "\"x"}))},
};
INSTANTIATE_TEST_SUITE_P(Strings, AcceptedText, testing::ValuesIn(string_texts));

// The last of repeated keys replaces the earlier value whole, with no merging: of `{"x":[1]}` and
// then `{"y":2}` under the key `a`, just the second is left.
const std::vector<AcceptedCase> container_texts = {
    AcceptedCase{"[]", array_value({})},
    AcceptedCase{"{}", object_value({})},
    AcceptedCase{" [ 1 , [ ] , { } ] ", array_value({uint_value(1), array_value({}), object_value({})})},
    AcceptedCase{"{\"b\":1,\"a\":2,\"b\":3}", object_value({{"a", uint_value(2)}, {"b", uint_value(3)}})},
    AcceptedCase{"{\"\":1}", object_value({{"", uint_value(1)}})},
    AcceptedCase{"{\"a\":{\"x\":[1]},\"a\":{\"y\":2}}", object_value({{"a", object_value({{"y", uint_value(2)}})}})},
    AcceptedCase{concat({repeat("[", 127), repeat("]", 127)}),
                 [] {
                   // One array to start with and 126 rounds around it make 127 levels, the deepest
                   // nesting accepted; 128 levels are among the rejected texts.
                   JsonValue nested = array_value({});
                   for (int depth = 1; depth < 127; ++depth) {
                     nested = array_value({nested});
                   }
                   return nested;
                 }()},
    AcceptedCase{concat({repeat("{\"a\":", 127), "null", repeat("}", 127)}),
                 [] {
                   // Starts from null, which is no level, so here the loop has to run 127 times,
                   // from 0 to 126.
                   JsonValue nested;
                   for (int depth = 0; depth < 127; ++depth) {
                     nested = object_value({{"a", nested}});
                   }
                   return nested;
                 }()},
};
INSTANTIATE_TEST_SUITE_P(Containers, AcceptedText, testing::ValuesIn(container_texts));

// Keys in unsigned byte order, whatever the order of the text.
TEST(Reader, ObjectMembersComeInByteOrderOfKeys) {
  const JsonParseResult result =
      parse_json("{\"\xC3\xA9\":1,\"ab\":2,\"a\":3,\"B\":4,\"\":5,\"A\":6,\"\x7F\":7,\"a\\u0000\":8}");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::vector<std::string> keys;
  for (const JsonMember& member : result.value().as_object().members()) {
    keys.push_back(member.key);
  }
  // A key that begins another comes first: `a`, then `a` with a zero byte, then `ab`. The bytes of
  // the last key are above 0x7F; compared as signed chars they would put it near the front.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a", "a\0"s, "ab", "\x7F", "\xC3\xA9"}));
}

// Large objects, with repeated keys far apart: still one member per key, the last value.
TEST(Reader, LargeObjectKeepsLastOfRepeatedKeys) {
  std::string text = "{";
  for (int round = 0; round < 3; ++round) {
    for (int key = 39; key >= 0; --key) {
      // Each round writes all forty keys with its own hundreds: k5 gets 5, then 105, then 205, so
      // a value kept from an earlier round shows at once.
      text += concat({"\"k", std::to_string(key), "\":", std::to_string(round * 100 + key), ","});
    }
  }
  // k7 comes a fourth time, now as a string, and must take the place of the 207 from the last
  // round.
  text += "\"k7\":\"last\"}";
  const JsonParseResult result = parse_json(text);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const JsonObject& object = result.value().as_object();
  EXPECT_EQ(object.size(), 40U);
  for (int key = 0; key < 40; ++key) {
    const JsonValue* value = object.find(concat({"k", std::to_string(key)}));
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, key == 7 ? string_value("last") : uint_value(static_cast<std::uint64_t>(200 + key)));
  }
  // The order is that of the key bytes, not of the numbers in them: k10 stands before k2.
  EXPECT_TRUE(std::is_sorted(object.members().begin(), object.members().end(),
                             [](const JsonMember& left, const JsonMember& right) { return left.key < right.key; }));
}

// Objects of each size around the one where the ordering changes its way
// of sorting, keys written backwards and one repeated: sorted, one member
// per key, the last value.
class ObjectOfSize : public testing::TestWithParam<int> {};

TEST_P(ObjectOfSize, KeepsLastOfRepeatedKeyInKeyOrder) {
  const int size = GetParam();
  std::string text = "{";
  for (int key = size - 1; key >= 0; --key) {
    // Adding 10 gives each key two digits, so that byte order and number order agree; the largest,
    // 17 + 10, is k27.
    text += concat({"\"k", std::to_string(key + 10), "\":", std::to_string(key), ","});
  }
  // k11 is already there from size 2 on, the smallest size used. For size 2 the text is
  // `{"k11":1,"k10":0,"k11":"last"}`, and the members must be k10 with 0 and k11 with `last`.
  text += "\"k11\":\"last\"}";
  const JsonParseResult result = parse_json(text);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::vector<std::string> keys;
  for (const JsonMember& member : result.value().as_object().members()) {
    keys.push_back(member.key);
    // The expected value is worked out from the key: k13 gives 13 - 10 = 3.
    EXPECT_EQ(member.value,
              member.key == "k11" ? string_value("last") : uint_value(std::stoull(member.key.substr(1)) - 10));
  }
  std::vector<std::string> expected;
  expected.reserve(static_cast<std::size_t>(size));
  for (int key = 0; key < size; ++key) {
    expected.push_back(concat({"k", std::to_string(key + 10)}));
  }
  EXPECT_EQ(keys, expected);
}
// Each text has one member more than its size, for the repeated k11, so these read 3, 4, 16, 17,
// 18 and 19 members.
INSTANTIATE_TEST_SUITE_P(Sizes, ObjectOfSize, testing::Values(2, 3, 15, 16, 17, 18));

TEST(Reader, TenToMinus301IsOneUnitBelowTheNearestDouble) {
  const JsonParseResult result = parse_json("1e-301");
  ASSERT_TRUE(result.has_value());
  const double value = result.value().as_number().as_double();
  // Dividing by 1e301, itself already rounded to a double, rounds a second time. The literal
  // 1e-301 in the next check is the nearest double, and the result must be the one just below it.
  EXPECT_EQ(value, 1 / 1e301);
  EXPECT_EQ(value, std::nextafter(1e-301, 0.0));
}

TEST(Reader, ErrorTextCarriesPosition) {
  const JsonParseResult result = parse_json("{\"a\":1,}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "trailing comma at line 1 column 8");
  EXPECT_EQ(parse_json("\n\n  x").error().text(), "expected value at line 3 column 3");
}

// ---- Values ----

struct MemberCase {
  std::string text;
  std::string key;
  // Points at a value local to the test, declared before the cases and so outliving them.
  const JsonValue* expected;  // null: no member
};

TEST(JsonMember, FindsMembersOfObjectsOnly) {
  const JsonValue one = uint_value(1);
  const JsonValue two = string_value("two");
  // An array, a string, a number and null have no members and give null, even where the text holds
  // `a`. Keys match whole and by case: neither `A` for `a` nor `a` for `ab` is found, and a zero
  // byte counts as part of the key.
  const std::vector<MemberCase> cases = {
      {"[\"a\",1]", "a", nullptr},
      {"\"a\"", "a", nullptr},
      {"1", "a", nullptr},
      {"null", "", nullptr},
      {"{\"a\":1}", "b", nullptr},
      {"{\"a\":1}", "A", nullptr},
      {"{\"ab\":1}", "a", nullptr},
      {"{\"\":1}", "", &one},
      {"{\"a\":1,\"b\":\"two\",\"c\":null}", "b", &two},
      {"{\"a\\u0000b\":1}", "a\0b"s, &one},
  };
  for (const MemberCase& member_case : cases) {
    SCOPED_TRACE(member_case.text);
    const JsonParseResult parsed = parse_json(member_case.text);
    ASSERT_TRUE(parsed.has_value());
    // The pointer leads into `parsed`, which must live as long as the pointer is used.
    const JsonValue* found = json_member(parsed.value(), member_case.key);
    if (member_case.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, *member_case.expected);
    }
  }
}

TEST(JsonValue, CopyIsDeepAndIndependent) {
  const std::string text = "{\"type\":\"turn.result\",\"result\":{\"items\":[1,-2,0.5,\"a long enough string\",{}]}}";
  JsonParseResult source = parse_json(text);
  ASSERT_TRUE(source.has_value());
  const JsonValue copy = source.value();
  // Copied through the pointer that json_member gives into `copy`, so this checks that a part can
  // be copied out as well as a whole value.
  const JsonValue result_copy = *json_member(copy, "result");
  source.value() = JsonValue();  // releases the source
  // Compares with a fresh reading of the text, as the source no longer holds the value.
  EXPECT_EQ(copy, parse_json(text).value());
  // The fresh result is a temporary that lasts until the comparison ends, so the pointer into it
  // holds for this statement and no longer.
  EXPECT_EQ(result_copy, *json_member(parse_json(text).value(), "result"));
}

TEST(JsonNumber, FormFollowsConstruction) {
  // The form follows the sign of the value, not the function called: 0 and 5 from a signed integer
  // count as non-negative.
  EXPECT_EQ(JsonNumber::from_int64(0).form(), JsonNumberForm::non_negative_integer);
  EXPECT_EQ(JsonNumber::from_int64(5), JsonNumber::from_uint64(5));
  EXPECT_EQ(JsonNumber::from_int64(-5).form(), JsonNumberForm::negative_integer);
  EXPECT_EQ(JsonNumber::from_int64(-5).as_int64(), -5);
  // Plain `==` on doubles takes 0.0 and -0.0 as equal; numbers must not, as the writer gives them
  // different texts.
  EXPECT_NE(JsonNumber::from_double(0.0), JsonNumber::from_double(-0.0));
  EXPECT_NE(JsonNumber::from_double(1.0), JsonNumber::from_uint64(1));
}

// ---- Writer ----

struct WriteCase {
  std::string text;  // read into the value that is written
  std::string expected;
};

void PrintTo(const WriteCase& write_case, std::ostream* out) { *out << '`' << visible(write_case.text) << '`'; }

class WrittenText : public testing::TestWithParam<WriteCase> {};

TEST_P(WrittenText, IsCompact) {
  const JsonParseResult result = parse_json(GetParam().text);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(written(result.value()), GetParam().expected);
}

// These go through reader and writer both: `1e2` becomes the double 100 and is written `100.0`,
// whose `.0` keeps it a double when it is read again.
const std::vector<WriteCase> value_writes = {
    WriteCase{"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
    WriteCase{"\"\\u0000\"", "\"\\u0000\""},
    WriteCase{"-0", "-0.0"},
    WriteCase{"18446744073709551616", "1.8446744073709552e19"},
    WriteCase{"1e2", "100.0"},
    WriteCase{"1e-301", "9.999999999999999e-302"},
    WriteCase{"1e15", "1000000000000000.0"},
    WriteCase{"1e16", "1e16"},
    WriteCase{"0.00001", "0.00001"},
    WriteCase{"0.000001", "1e-6"},
    WriteCase{"0.30000000000000004", "0.30000000000000004"},
    WriteCase{"{}", "{}"},
    WriteCase{"[]", "[]"},
    WriteCase{" { \"k\" : [ 1 , true , null , false , \"s\" ] , \"e\" : { } } ",
              "{\"e\":{},\"k\":[1,true,null,false,\"s\"]}"},
    WriteCase{"[0,18446744073709551615,-1,-9223372036854775808]", "[0,18446744073709551615,-1,-9223372036854775808]"},
    WriteCase{"\"\\u00e9\\ud83d\\ude00\\/\"", "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
};
INSTANTIATE_TEST_SUITE_P(Values, WrittenText, testing::ValuesIn(value_writes));

struct DoubleCase {
  double value;
  std::string_view expected;
};

TEST(Writer, DoublesUseShortestDigitsInPlainOrExponentForm) {
  // The form changes at 1e-5 and at 1e16: 0.00001 and 9999999999999998 are written plain,
  // 9.999999999999999e-6 and 1e16 with an exponent. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so the literal is already 9007199254740992 before the writer sees it.
  const std::vector<DoubleCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1.0000000000000003e-5, "0.000010000000000000003"},
      {9.999999999999999e-6, "9.999999999999999e-6"},  // the first double below in exponent form
      {9.999999999999999e-5, "0.00009999999999999999"},
      {0.000025, "0.000025"},
      {0.0000025, "2.5e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123.456e10, "1234560000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {9999999999999998.0, "9999999999999998.0"},  // the last double in plain form
      {1e16, "1e16"},
      {1.0000000000000002e16, "1.0000000000000002e16"},
      {1.2345678901234568e16, "1.2345678901234568e16"},
      {-1e17, "-1e17"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},  // of the one-digit strings that read back, the nearest
      {1e-323, "1e-323"},
      {0x1p-1017, "7.120236347223045e-307"},  // shortest, where the correctly rounded 16 digits miss
      {0x1p976, "6.386688990511104e293"},
      {9.5, "9.5"},  // one digit rounds to 10 and back down to 9, neither reads back
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const DoubleCase& double_case : cases) {
    EXPECT_EQ(written(double_value(double_case.value)), double_case.expected);
  }
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlBytes) {
  // The quote and the backslash lie above 0x1F, outside the loop's range; the checks after the
  // loop cover them.
  const std::vector<std::pair<char, std::string_view>> named = {
      {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"},
  };
  for (int code = 0; code < 0x20; ++code) {
    const char byte = static_cast<char>(code);
    std::string expected = "\\u00";
    expected += "0123456789abcdef"[code >> 4];
    expected += "0123456789abcdef"[code & 0xF];
    for (const auto& [special, escape] : named) {
      if (special == byte) {
        expected = escape;
      }
    }
    EXPECT_EQ(written(string_value(std::string(1, byte))), concat({"\"", expected, "\""})) << code;
  }
  EXPECT_EQ(written(string_value("\"\\")), "\"\\\"\\\\\"");
  EXPECT_EQ(written(string_value("a\"b\\c\nd\x1f")), "\"a\\\"b\\\\c\\nd\\u001f\"");
  // The slash, 0x7F and multi-byte UTF-8 must pass as they are, since JSON requires escapes just
  // for the quote, the backslash and bytes below 0x20.
  const std::string unchanged = "/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ~";
  EXPECT_EQ(written(string_value(unchanged)), concat({"\"", unchanged, "\""}));
  // Long runs of plain bytes around escapes, across eight-byte boundaries.
  EXPECT_EQ(written(string_value(concat({repeat("abcdefghi", 3), "\t", repeat("\xC3\xA9", 7), "\x01"}))),
            concat({"\"", repeat("abcdefghi", 3), "\\t", repeat("\xC3\xA9", 7), "\\u0001\""}));
  EXPECT_EQ(written(object_value({{"k\n\"", string_value("v")}})), "{\"k\\n\\\"\":\"v\"}");
}

TEST(Writer, SequenceIsOneArray) {
  const std::vector<JsonValue> values = {uint_value(1), string_value("x")};
  std::string text = "kept:";
  // The vector is written as a sequence, with no JsonArray made of it first; what the string held
  // before stays in front.
  write_json(values, text);
  EXPECT_EQ(text, "kept:[1,\"x\"]");
  std::string empty;
  write_json(std::span<const JsonValue>(), empty);
  EXPECT_EQ(empty, "[]");
}

TEST(Writer, AppendsToWhatIsThere) {
  std::string text = "x";
  // No separator comes between two writes; a caller who wants one has to add it.
  write_json(uint_value(7), text);
  write_json(JsonValue(), text);
  EXPECT_EQ(text, "x7null");
}

// ---- Writer: straight from the reader ----

// What JsonTextWriter writes for a text read by read_json, or nothing when the
// text does not read.
std::optional<std::string> written_straight(std::string_view text) {
  std::string out;
  JsonTextWriter writer(out);
  writer.begin_text();
  // read_json gives a true value on failure, the reverse of parse_json's has_value. What the
  // writer had put out by then goes with the local `out`.
  if (read_json(text, writer)) {
    return std::nullopt;
  }
  return out;
}

class StraightText : public testing::TestWithParam<std::string> {};

TEST_P(StraightText, IsTheTextOfTheParsedValue) {
  const JsonParseResult parsed = parse_json(GetParam());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // Both paths must agree byte for byte; the empty optional of a text that read_json refused is
  // unequal to every string, so a refusal fails here too.
  EXPECT_EQ(written_straight(GetParam()), written(parsed.value()));
}

const std::vector<std::string> straight_texts = {
    // Scalars, and each kind of number.
    "null",
    "true",
    "false",
    "0",
    "-0",
    "-1",
    "18446744073709551616",
    "-9223372036854775809",
    "1e2",
    "1E+2",
    "0.000001",
    "1e-301",
    "  7  ",
    // Strings whose text stands as written, and strings whose text does not.
    "\"\"",
    "\"plain \xC3\xA9 /\"",
    "\"\\\" \\\\ \\b \\f \\n \\r \\t\"",
    "\"\\u001b[0m \\u0000 \\u001f\"",
    "\"\\u001B \\u001F\"",
    "\"\\u0008\"",
    "\"\\u0009\"",
    "\"\\u000a\"",
    "\"\\u000c\"",
    "\"\\u000d\"",
    "\"\\u0020\"",
    "\"\\u0041\\u00e9\\u2028\\/\"",
    "\"\\ud83d\\ude00 \\uE000 \\uFFFF\"",
    "\"\\u0022\\u005c\\u005C\"",
    // Objects out of order, with repeated keys, and keys whose escapes decide their order.
    "{\"b\":1,\"a\":2,\"b\":3}",
    "{\"a\":1,\"b\":2,\"c\":3}",
    "{\"x\":{\"d\":1,\"c\":[{\"f\":1,\"e\":2}]},\"a\":[]}",
    "{\"k\":1,\"k\":{\"z\":1,\"y\":2},\"j\":0,\"k\":[3]}",
    "{\"A\":1,\"\\n\":2,\"\\u0041a\":3,\"\\u00e9\":4,\"\xC3\xA8\":5}",
    "{\"\":1,\"a\\u0000\":2,\"a\":3}",
    "{\"dup\":1,\"dup\":2,\"dup\":3}",
    // Objects of one shape again, repeated keys among them; and the same key
    // bytes cut into other keys, which order otherwise.
    "[{\"b\":1,\"a\":2,\"b\":3},{\"b\":4,\"a\":5,\"b\":6},{\"b\":7,\"a\":8,\"b\":9}]",
    "[{\"c\":1,\"ab\":2},{\"ca\":1,\"b\":2},{\"c\":3,\"ab\":4}]",
    " { \"k\" : [ 1 , true , null , false , \"s\" ] , \"e\" : { } , \"d\" : [ ] } ",
    // Arrays of objects, empty containers, deep nesting.
    "[]",
    "{}",
    "[{},[],{\"b\":[{}],\"a\":{}}]",
    "[{\"b\":1,\"a\":2},{\"d\":3,\"c\":4}]",
    concat({repeat("[", 127), repeat("]", 127)}),
    concat({repeat("{\"b\":1,\"a\":", 126), "{}", repeat("}", 126)}),
    // A typical event, keys as an agent writes them.
    concat({"{\"type\":\"item.completed\",\"id\":\"evt_1\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\",",
            "\"text\":\"\\u001b[1mDone\\u001b[0m \\\"ok\\\"\\n\",\"score\":-12.5,\"flags\":[true,null]},",
            "\"usage\":{\"input_tokens\":7}}"}),
    // Large objects, with repeated keys far apart.
    [] {
      std::string text = "{";
      // Counting from 40 down to 1 modulo 23 gives 23 distinct keys in 40 members: k17 comes first
      // with 40 and again with 17. k7 comes with 30, with 7 and, after the loop, with `last`.
      for (int key = 40; key > 0; --key) {
        text += concat({"\"k", std::to_string(key % 23), "\":", std::to_string(key), ","});
      }
      return text + "\"k7\":\"last\"}";
    }(),
};
INSTANTIATE_TEST_SUITE_P(Texts, StraightText, testing::ValuesIn(straight_texts));

TEST(StraightWriter, RefusesWhatTheReaderRefuses) {
  for (const ErrorCase& error_case : edge_case_errors) {
    // Takes the parser's own table of edge cases, so the direct path must refuse the same texts;
    // messages and positions are not compared here.
    EXPECT_EQ(written_straight(error_case.text), std::nullopt) << visible(error_case.text);
  }
}

// One writer for many texts, each appended to what is there, with a failed
// text between them that leaves objects open.
TEST(StraightWriter, ServesManyTextsAfterAFailedOne) {
  std::string out = "[";
  JsonTextWriter writer(out);
  for (const std::string_view text :
       {"{\"b\":{\"d\":1,\"c\":2", "{\"b\":[1],\"a\":{\"d\":1,\"c\":2}}", "[{\"y\":1,\"x\":2}]"}) {
    // Taken before the comma is added, so that cutting back to it after a failure removes the
    // comma too.
    const std::size_t before = out.size();
    // Length 1 is the opening bracket alone, which is also the state after the first text has
    // failed; the second text therefore gets no comma and the third does.
    if (out.size() > 1) {
      out.push_back(',');
    }
    // The failed text ends with two objects still open, and nothing of them may show in the next
    // text's output.
    writer.begin_text();
    if (read_json(text, writer)) {
      out.resize(before);
    }
  }
  out.push_back(']');
  EXPECT_EQ(out, "[{\"a\":{\"c\":2,\"d\":1},\"b\":[1]},[{\"x\":2,\"y\":1}]]");
}

// ---- Round trips ----

TEST(RoundTrip, WrittenTextReadsBackAsEqualValue) {
  // The last text is 126 arrays around an empty object, 127 levels, as deep as the reader goes.
  const std::vector<std::string> texts = {
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\",\"text\":\"Done.\\n\"}}",
      "[null,true,false,0,-1,18446744073709551615,-9223372036854775808,-0,0.5,1e100,-2.5e-8,12.75]",
      "{\"z\":{\"b\":[],\"a\":{}},\"\":[[[\"\\u0000\\u001f\\\"\\\\\"]]],\"\xC3\xA9\":\"\\ud83d\\ude00\\t/\"}",
      "{\"dup\":1,\"dup\":{\"dup\":2,\"dup\":[3]}}",
      concat({repeat("[", 126), "{}", repeat("]", 126)}),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(visible(text));
    const JsonParseResult first = parse_json(text);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // This need not equal the text read: repeated keys shrink to one and `-0` becomes `-0.0`. From
    // here on, value and text must both stay the same.
    const std::string once = written(first.value());
    const JsonParseResult second = parse_json(once);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(written(second.value()), once);
  }
}

}  // namespace
}  // namespace vurda

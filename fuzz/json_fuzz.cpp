// Fuzz target of the JSON reader and writer. For every text the reader takes:
// the writer's text is read again to an equal value, a deep copy is equal and
// is written the same, and json.loads makes exactly the matching Python objects. For
// every text it refuses: the error's position lies within the text.
//
// One allowance: the reader's decimal-to-double steps round at each multiply
// or divide and so may land a few units in the last place off the nearest
// double. Reading the writer's digits back can then differ from the double
// they were written from by that much. The digits themselves are exact: the
// interpreter, which rounds correctly, reads every double back bit for bit.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "embedded.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/utf8.h"
#include "py/to_python.h"

using namespace vurda;
using vurda::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::start_interpreter();
  return 0;
}

namespace {

// How far the reader's own rounding may take a re-read double (see above).
constexpr std::uint64_t reread_ulps = 4;

bool near_double(double written, double reread) {
  if (std::signbit(written) != std::signbit(reread)) {
    return false;
  }
  const auto a = std::bit_cast<std::uint64_t>(written);
  const auto b = std::bit_cast<std::uint64_t>(reread);
  return (a > b ? a - b : b - a) <= reread_ulps;
}

// Equal, but for doubles that may be a few units apart.
bool same_value(const JsonValue& written, const JsonValue& reread) {
  if (written.kind() != reread.kind()) {
    return false;
  }
  switch (written.kind()) {
    case JsonKind::number: {
      const JsonNumber a = written.as_number();
      const JsonNumber b = reread.as_number();
      if (a.form() == JsonNumberForm::floating && b.form() == JsonNumberForm::floating) {
        return near_double(a.as_double(), b.as_double());
      }
      return a == b;
    }
    case JsonKind::array:
      return std::equal(written.as_array().begin(), written.as_array().end(), reread.as_array().begin(),
                        reread.as_array().end(), same_value);
    case JsonKind::object:
      return std::equal(
          written.as_object().members().begin(), written.as_object().members().end(),
          reread.as_object().members().begin(), reread.as_object().members().end(),
          [](const JsonMember& a, const JsonMember& b) { return a.key == b.key && same_value(a.value, b.value); });
    default:
      return written == reread;
  }
}

void check_error(std::string_view text, const JsonError& error) {
  require(error.message != nullptr, "error without a message");
  const auto line_feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  require(error.line >= 1 && error.line <= line_feeds + 1, "error line outside the text", error.text());
  require(error.column <= text.size(), "error column outside the text", error.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (find_utf8_error(text)) {
    return -1;  // the reader is only ever given valid UTF-8; keep such inputs out of the corpus
  }
  const JsonParseResult parsed = parse_json(text);
  if (!parsed) {
    check_error(text, parsed.error());
    return 0;
  }

  std::string written;
  write_json(parsed.value(), written);
  require(
      std::all_of(written.begin(), written.end(), [](char byte) { return static_cast<unsigned char>(byte) >= 0x20; }),
      "raw control byte in written text", written);
  const JsonParseResult again = parse_json(written);
  require(static_cast<bool>(again), "written text not read back", written);
  require(again.value() == parsed.value() || same_value(parsed.value(), again.value()),
          "written text reads back as another value", written);

  // A deep copy outlives its source unchanged; a shallow one would be read after it was freed.
  JsonValue copy;
  {
    const JsonParseResult source = parse_json(text);
    copy = source.value();
  }
  require(copy == parsed.value(), "copy differs from its source", written);
  std::string rewritten;
  write_json(copy, rewritten);
  require(rewritten == written, "copy written differently", written + "\n" + rewritten);

  PyExpected<PyRef> object = json_to_py(parsed.value());
  require(static_cast<bool>(object), "json.loads refused the written text", written);
  require(fuzz::python_matches(parsed.value(), object->get()), "json.loads made other objects", written);
  return 0;
}

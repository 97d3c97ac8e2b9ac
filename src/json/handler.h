// What the JSON reader hands over as it reads: the parts of one value, in text order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vurda {

// A string as it stands between its quotes, already checked by the reader.
// Decoding is left to the handlers that need the bytes: a writer copies most
// strings as they stand.
struct JsonStringText {
  enum class Escapes : std::uint8_t {
    none,
    // Only \" \\ \b \f \n \r \t: the very escapes the writer writes for those
    // bytes, so the text stands as it will be written.
    as_written,
    // Also \/ or \u, which the writer writes otherwise.
    other,
  };

  // Where the reader left the string's characters in the handler's room
  // (JsonHandler::string_room): a byte each, the last `decoded_size` bytes
  // appended there, when they all lie in Latin-1; else nothing appended.
  enum class InRoom : std::uint8_t {
    no,
    ascii,
    latin1,  // some lie beyond ASCII
  };

  std::string_view text;
  Escapes escapes;
  InRoom in_room = InRoom::no;
  std::size_t decoded_size = 0;

  // Appends the decoded bytes to `out`.
  void decode(std::string& out) const;
};

// One reader serves both the values of parse_json and the compact text that
// the event stream writes straight from each line, so that both accept
// exactly the same texts. Views are valid only during the call. A text that
// fails to read may have handed over some parts before the failure.
class JsonHandler {
 public:
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number(JsonNumber value) = 0;
  virtual void string(const JsonStringText& value) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  // The member's value follows.
  virtual void key(const JsonStringText& key) = 0;
  virtual void end_object() = 0;

  // Where the reader may append the characters of the string values (not the
  // keys) of the text it begins, a byte each, as it checks them, when they
  // all lie in Latin-1 (see JsonStringText::in_room); null for none. Asked
  // once per text, so that one pass over the bytes both checks and decodes.
  [[nodiscard]] virtual std::string* string_room() noexcept { return nullptr; }

 protected:
  JsonHandler() = default;
  JsonHandler(const JsonHandler&) = default;
  JsonHandler& operator=(const JsonHandler&) = default;
  ~JsonHandler() = default;
};

}  // namespace vurda

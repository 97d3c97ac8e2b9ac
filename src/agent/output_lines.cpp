/*
 * Words a UTF-8 decoding error as text, choosing the form by whether invalid_length is set.
 */
#include "agent/output_lines.h"

namespace vurda {

std::string decoder_error_text(const Utf8Error& error, std::size_t offset) {
  // Offset 100 and error.index 5 give "105".
  const std::string index = std::to_string(offset + error.index);
  if (!error.invalid_length) {
    return "incomplete utf-8 byte sequence from index " + index;
  }
  return "invalid utf-8 sequence of " + std::to_string(*error.invalid_length) + " bytes from index " + index;
}

}  // namespace vurda

/*
 * Fills numbered placeholders in fixed message patterns. core_message picks a pattern by its enum
 * value and passes it to fill_message, which copies it in one pass and never rescans an inserted
 * piece.
 */
#include "lib/message.h"

#include <array>
#include <cstddef>

namespace vurda {
namespace {

// In the order of CoreMessage.
constexpr std::array<std::string_view, 3> core_patterns = {
    "attempted to fetch exception but none was set",
    "Python API call failed",
    "module {0} does not support sub-interpreters",
};

}  // namespace

std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> pieces) {
  std::string text;
  text.reserve(pattern.size());
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const bool placeholder = pattern[at] == '{' && at + 2 < pattern.size() && pattern[at + 1] >= '0' &&
                             pattern[at + 1] <= '9' && pattern[at + 2] == '}';
    // pieces.size() stands for no piece, so with one piece given, "{1}" is copied byte by byte
    // like plain text.
    const auto index = placeholder ? static_cast<std::size_t>(pattern[at + 1] - '0') : pieces.size();
    if (index < pieces.size()) {
      text.append(pieces.begin()[index]);
      // Two here and one in the loop header step over "{N}".
      at += 2;
    } else {
      text.push_back(pattern[at]);
    }
  }
  return text;
}

std::string core_message(CoreMessage code, std::initializer_list<std::string_view> pieces) {
  return fill_message(core_patterns.at(static_cast<std::size_t>(code)), pieces);
}

}  // namespace vurda

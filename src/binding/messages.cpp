/*
 * Turns a message code and its pieces into the text of a binding error, through one table indexed
 * by the code's number.
 */
#include "binding/messages.h"

#include <array>

#include "lib/message.h"

namespace vurda {
namespace {

// In the order of BindingMessage.
constexpr std::array<std::string_view, 19> patterns = {
    "{0} takes {1} positional arguments but {2} {3} given",
    "{0} takes from {1} to {2} positional arguments but {3} {4} given",
    "{0} got an unexpected keyword argument '{1}'",
    "{0} got multiple values for argument '{1}'",
    "{0} got some positional-only arguments passed as keyword arguments: {1}",
    "{0} missing {1} required {2} {3}: {4}",
    "'{0}' object cannot be converted to '{1}'",
    "object of type '{0}' does not define a '__bool__' conversion",
    "argument '{0}': {1}",
    "<failed to extract type name>",
    "<unprintable {0} object>",
    "<unprintable object>",
    "{0} must be positive",
    "grace must be finite and not negative",
    "illegal environment variable name",
    "embedded null byte",
    "cwd is not supported on this system: its C library lacks posix_spawn_file_actions_addchdir_np",
    "stderr must be 'inherit', 'capture', 'discard', a file object or a descriptor",
    "record must be a path or a binary file object",
};

}  // namespace

std::string binding_message(BindingMessage code, std::initializer_list<std::string_view> pieces) {
  // The enumerator's value is the index: must_be_positive is 12 and picks "{0} must be positive",
  // so a code added in the middle of the enum needs its pattern at the same place in the table.
  // at() throws std::out_of_range for a value past the last pattern.
  return fill_message(patterns.at(static_cast<std::size_t>(code)), pieces);
}

}  // namespace vurda

// Messages made from a fixed pattern, as the message tables hold them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vurda {

// The pattern with each "{N}" (N a single digit) replaced by the N-th piece;
// every other byte stays as it is.
[[nodiscard]] std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> pieces);

// The messages of the module surface itself: its entry, errors and initialisation.
enum class CoreMessage : std::uint8_t {
  no_exception_set,     // an interpreter call failed and left no exception
  api_call_failed,      // an interpreter call that must not fail did
  no_sub_interpreters,  // {0} the module's name
};

// The message of `code`, its pieces filled in.
[[nodiscard]] std::string core_message(CoreMessage code, std::initializer_list<std::string_view> pieces = {});

}  // namespace vurda

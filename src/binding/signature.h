// CallSignature: the parameters of a function as the binder sees them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vurda {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

struct CallSignature {
  std::string_view function_name;
  std::string_view owner_name;  // empty for module functions
  std::span<const std::string_view> positional;
  std::size_t positional_only_count;
  std::size_t required_positional_count;
  std::span<const KeywordOnlyParameter> keyword_only;

  [[nodiscard]] constexpr std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
};

}  // namespace vurda

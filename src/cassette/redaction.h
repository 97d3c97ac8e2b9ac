// Secrets taken out of what is recorded, before it reaches the cassette.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expected.h"

namespace vurda {

// What every match of a pattern becomes.
inline constexpr std::string_view redacted_text = "[REDACTED]";

// Regular expressions (ECMAScript syntax, as std::regex reads it), each match
// replaced by redacted_text, the patterns in their order. A pattern sees one
// line at a time, or one argument.
class Redaction {
 public:
  Redaction() = default;
  // Fails with a ValueError naming the pattern that does not compile.
  [[nodiscard]] static Expected<Redaction> compile(const std::vector<std::string>& patterns);
  // The patterns of VURDA_REDACT, one per line; none when it is unset or empty.
  [[nodiscard]] static Expected<Redaction> from_environment();

  [[nodiscard]] bool empty() const noexcept { return patterns_.empty(); }
  [[nodiscard]] std::string apply(std::string_view text) const;

 private:
  std::vector<std::regex> patterns_;
};

}  // namespace vurda

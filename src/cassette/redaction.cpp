/*
 * Compiles regular expressions, given as a vector or as the lines of VURDA_REDACT, and runs a text
 * through them in order, so a later pattern sees what the earlier ones have already replaced.
 */
#include "cassette/redaction.h"

#include <cstdlib>

namespace vurda {

Expected<Redaction> Redaction::compile(const std::vector<std::string>& patterns) {
  Redaction made;
  made.patterns_.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    try {
      made.patterns_.emplace_back(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
      return Failure{ErrorClass::value_error, "redact: pattern " + pattern + " does not compile: " + error.what()};
    }
  }
  return made;
}

Expected<Redaction> Redaction::from_environment() {
  const char* chosen = std::getenv("VURDA_REDACT");
  std::vector<std::string> patterns;
  std::string_view text = chosen == nullptr ? std::string_view() : std::string_view(chosen);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      patterns.emplace_back(line);
    }
    // With no newline left, substr(0, npos) took the whole rest, so all of it is removed; npos + 1
    // would wrap to 0, remove nothing and loop for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return compile(patterns);
}

std::string Redaction::apply(std::string_view text) const {
  std::string out(text);
  for (const std::regex& pattern : patterns_) {
    out = std::regex_replace(out, pattern, std::string(redacted_text));
  }
  return out;
}

}  // namespace vurda

// The texts of the stream's own errors, in one place. The failures of the
// agent and of its output are run's own texts and stay with run's code.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace vurda::stream_messages {

constexpr std::string_view busy = "the stream is in use by another thread (or by a signal handler of this one)";
constexpr std::string_view not_ended = "the stream has not ended: its result is known once the iteration is over";
constexpr std::string_view no_result = "the stream ended without a result";
constexpr std::string_view must_be_positive = " must be positive";
constexpr std::string_view grace_range = "grace must be finite and not negative";
constexpr std::string_view env_name = "illegal environment variable name";
constexpr std::string_view embedded_null = "embedded null byte";
constexpr std::string_view no_working_directory =
    "cwd is not supported on this system: its C library lacks posix_spawn_file_actions_addchdir_np";

// A number of seconds as the caller would write it: 600, 0.5, 1e+20.
inline std::string seconds(double value) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

inline std::string ran_too_long(double timeout) {
  return "codex ran longer than the timeout of " + seconds(timeout) + " seconds";
}

inline std::string idle_too_long(double idle_timeout) {
  return "codex wrote no output for " + seconds(idle_timeout) + " seconds (idle_timeout)";
}

}  // namespace vurda::stream_messages

// The cassette's lines: how each record is written, and the bytes it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vurda {

// The version the first line of every cassette names.
inline constexpr std::int64_t cassette_version = 1;

// The first line: {"vurda_cassette":1} and "\n".
[[nodiscard]] std::string cassette_header();

// Appends "name":"text" when `bytes` are UTF-8, else "name_base64":"..."
// (standard base64 with padding), so that every byte comes back as it was.
// `text` says whether they are, when the caller knows it already.
void append_bytes_member(std::string& out, std::string_view name, std::string_view bytes,
                         std::optional<bool> text = {});

// Appends `text` (UTF-8) as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Appends seconds as a decimal with microseconds: 0.000125.
void append_seconds(std::string& out, double seconds);

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Nothing when `text` is not standard base64 with padding.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vurda

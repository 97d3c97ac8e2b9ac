// The shortest decimal digits of a double, the part of writing a double that
// depends on what the standard library offers.
#pragma once

#include <string_view>

namespace vurda {

// A positive double as 0.d1...dn × 10^point.
struct DecimalDigits {
  char digits[17];
  int count = 0;
  int point = 0;
};

// The shortest digits that read back as `magnitude`, a positive finite double;
// of several such, the nearest. From std::to_chars where the standard library
// has it for doubles, else from shortest_digits_by_printf.
DecimalDigits shortest_digits(double magnitude) noexcept;

// The same digits from snprintf and strtod alone, for libc++ before macOS 13.3,
// which has no floating-point std::to_chars.
DecimalDigits shortest_digits_by_printf(double magnitude) noexcept;

// Reads scientific notation "d.ddde±x" with at most 17 digits. Any non-digit
// before the "e" is taken as the decimal point, which printf writes in the
// locale's form.
DecimalDigits read_scientific(std::string_view text) noexcept;

}  // namespace vurda

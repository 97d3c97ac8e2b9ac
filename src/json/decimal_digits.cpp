/*
 * Finds a double's shortest decimal digits by having it printed in scientific notation and taking
 * that text apart, with the printing routine, std::to_chars or the snprintf search, chosen at
 * compile time.
 */
#include "json/decimal_digits.h"

#include <charconv>
#include <cstddef>
#include <string_view>

// libc++ offers floating-point to_chars only on newer deployment targets
// (macOS 13.3 and later). VURDA_DOUBLE_FALLBACK forces the stand-in, so that
// it is tested where to_chars exists.
#if defined(VURDA_DOUBLE_FALLBACK) && VURDA_DOUBLE_FALLBACK
#define VURDA_HAVE_DOUBLE_TO_CHARS 0
#elif defined(_LIBCPP_VERSION)
#if defined(_LIBCPP_AVAILABILITY_HAS_TO_CHARS_FLOATING_POINT) && _LIBCPP_AVAILABILITY_HAS_TO_CHARS_FLOATING_POINT
#define VURDA_HAVE_DOUBLE_TO_CHARS 1
#else
// An undefined availability macro ends here too, and so selects the snprintf search.
#define VURDA_HAVE_DOUBLE_TO_CHARS 0
#endif
#elif defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define VURDA_HAVE_DOUBLE_TO_CHARS 1
#else
#define VURDA_HAVE_DOUBLE_TO_CHARS 0
#endif

namespace vurda {

// The text must hold an "e", which alone ends the first loop. "1.25e-03" gives digits 125 and
// exponent -3; adding one puts the point before the first digit, so point is -2 and 0.125 × 10^-2
// is 0.00125.
DecimalDigits read_scientific(std::string_view text) noexcept {
  DecimalDigits decimal;
  std::size_t index = 0;
  for (; text[index] != 'e'; ++index) {
    if (text[index] >= '0' && text[index] <= '9') {
      decimal.digits[decimal.count++] = text[index];
    }
  }
  ++index;
  const bool negative = text[index] == '-';
  int exponent = 0;
  // The first increment steps over the exponent's sign, present even when it is plus.
  for (++index; index < text.size(); ++index) {
    exponent = exponent * 10 + (text[index] - '0');
  }
  decimal.point = (negative ? -exponent : exponent) + 1;
  return decimal;
}

DecimalDigits shortest_digits(double magnitude) noexcept {
#if VURDA_HAVE_DOUBLE_TO_CHARS
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  return read_scientific(std::string_view(text, static_cast<std::size_t>(written.ptr - text)));
#else
  return shortest_digits_by_printf(magnitude);
#endif
}

}  // namespace vurda

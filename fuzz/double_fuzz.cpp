// Differential fuzz target of the snprintf stand-in for std::to_chars: for
// doubles made from the input, the same digits as std::to_chars. Each 8 bytes
// of input give a bit pattern, and from it the double of those bits, the power
// of two of its exponent, and a short decimal read by strtod (the doubles near
// few digits, where rounding is decided by little), each with its neighbours.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "json/decimal_digits.h"

using namespace vurda;

namespace {

bool same_digits(const DecimalDigits& left, const DecimalDigits& right) {
  return left.point == right.point && std::string_view(left.digits, static_cast<std::size_t>(left.count)) ==
                                          std::string_view(right.digits, static_cast<std::size_t>(right.count));
}

void check(double value) {
  const double magnitude = std::fabs(value);
  if (!std::isfinite(magnitude) || magnitude == 0) {
    return;
  }
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  const std::string_view expected(text, static_cast<std::size_t>(written.ptr - text));
  const DecimalDigits got = shortest_digits_by_printf(magnitude);
  if (!same_digits(got, read_scientific(expected))) {
    std::fprintf(stderr, "bits %016llx: to_chars gives %.*s, the stand-in %.*s with point %d\n",
                 static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(magnitude)),
                 static_cast<int>(expected.size()), expected.data(), got.count, got.digits, got.point);
    std::abort();
  }
}

void check_with_neighbours(double value) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  check(std::nextafter(value, -infinity));
  check(value);
  check(std::nextafter(value, infinity));
}

// Up to 17 digits and an exponent that keeps most values finite and nonzero.
double short_decimal(std::uint64_t bits) {
  const std::uint64_t digits = (bits & ((std::uint64_t{1} << 54) - 1)) % 100'000'000'000'000'000;
  const int exponent = static_cast<int>((bits >> 54) % 650) - 340;
  const std::string text = std::to_string(digits) + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t offset = 0; offset < size; offset += sizeof(std::uint64_t)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data + offset, std::min(sizeof bits, size - offset));
    constexpr std::uint64_t exponent_bits = 0x7FF0'0000'0000'0000;
    check_with_neighbours(std::bit_cast<double>(bits));
    check_with_neighbours(std::bit_cast<double>(bits & exponent_bits));
    check_with_neighbours(short_decimal(bits));
  }
  return 0;
}

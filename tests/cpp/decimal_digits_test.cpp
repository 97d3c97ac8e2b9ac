// The snprintf stand-in for std::to_chars, against std::to_chars itself: the
// same shortest digits, and of equally short ones the nearest, for every double.
#include "json/decimal_digits.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace vurda {
namespace {

// The digits as d.ddde±x, for messages.
std::string scientific(const DecimalDigits& decimal) {
  std::string text(1, decimal.digits[0]);
  if (decimal.count > 1) {
    text += '.';
    text.append(decimal.digits + 1, static_cast<std::size_t>(decimal.count - 1));
  }
  return text + 'e' + std::to_string(decimal.point - 1);
}

std::string to_chars_text(double magnitude) {
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  return scientific(read_scientific(std::string_view(text, static_cast<std::size_t>(written.ptr - text))));
}

// Empty when the stand-in agrees with std::to_chars, else both texts.
std::string disagreement(double magnitude) {
  const std::string expected = to_chars_text(magnitude);
  const std::string got = scientific(shortest_digits_by_printf(magnitude));
  if (got == expected) {
    return {};
  }
  return "bits " + std::to_string(std::bit_cast<std::uint64_t>(magnitude)) + ": " + got + " where to_chars gives " +
         expected;
}

constexpr double infinity = std::numeric_limits<double>::infinity();

// A double and its neighbours on either side, those that are positive and finite.
void expect_agreement_around(double magnitude) {
  for (const double value : {std::nextafter(magnitude, 0.0), magnitude, std::nextafter(magnitude, infinity)}) {
    if (value > 0 && std::isfinite(value)) {
      EXPECT_EQ(disagreement(value), "");
    }
  }
}

TEST(PrintfDigits, PowerOfTwoGivesShortestNotCorrectlyRoundedDigits) {
  // Below a power of two the doubles lie twice as close: the correctly rounded
  // 16 digits miss, and the 16 digits on the other side read back.
  EXPECT_EQ(scientific(shortest_digits_by_printf(std::ldexp(1.0, -1017))), "7.120236347223045e-307");
  EXPECT_EQ(scientific(shortest_digits_by_printf(std::ldexp(1.0, 976))), "6.386688990511104e293");
}

TEST(PrintfDigits, EveryPowerOfTwoAndItsNeighboursAsToChars) {
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    SCOPED_TRACE(exponent);
    expect_agreement_around(std::ldexp(1.0, exponent));
  }
}

TEST(PrintfDigits, EdgesOfTheRangeAsToChars) {
  EXPECT_EQ(scientific(shortest_digits_by_printf(5e-324)), "5e-324");
  EXPECT_EQ(scientific(shortest_digits_by_printf(std::numeric_limits<double>::max())), "1.7976931348623157e308");
  EXPECT_EQ(scientific(shortest_digits_by_printf(std::numeric_limits<double>::min())), "2.2250738585072014e-308");
  for (const double value : {5e-324, 1e-323, std::numeric_limits<double>::denorm_min() * 12345,
                             std::nextafter(std::numeric_limits<double>::min(), 0.0),
                             std::numeric_limits<double>::min(), std::numeric_limits<double>::max()}) {
    expect_agreement_around(value);
  }
}

// Where the digits carry into a new power of ten, or the layout changes form.
TEST(PrintfDigits, PowersOfTenAndTheirNeighboursAsToChars) {
  for (int exponent = -323; exponent <= 308; ++exponent) {
    SCOPED_TRACE(exponent);
    const double power = std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
    expect_agreement_around(power);
    expect_agreement_around(power * 9.5);
    expect_agreement_around(power * 9.999999999999999);
  }
}

TEST(PrintfDigits, EverySubnormalExponentOfBitsAsToChars) {
  // Subnormals have fewer significant bits: each bit length, full and sparse.
  for (int bits = 1; bits <= 52; ++bits) {
    SCOPED_TRACE(bits);
    const std::uint64_t full = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t sparse = (std::uint64_t{1} << (bits - 1)) | 1;
    EXPECT_EQ(disagreement(std::bit_cast<double>(full)), "");
    EXPECT_EQ(disagreement(std::bit_cast<double>(sparse)), "");
  }
}

// A sweep of random bit patterns; seeded, so a failure repeats.
TEST(PrintfDigits, RandomDoublesAsToChars) {
  std::mt19937_64 random(20261224);
  int checked = 0;
  int failures = 0;
  while (checked < 1'000'000) {
    const double value = std::bit_cast<double>(random() >> 1);  // positive
    if (!std::isfinite(value) || value == 0) {
      continue;
    }
    ++checked;
    const std::string wrong = disagreement(value);
    if (!wrong.empty() && ++failures <= 10) {
      ADD_FAILURE() << wrong;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vurda

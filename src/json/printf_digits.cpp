// Shortest digits from snprintf and strtod, both correctly rounded on glibc and
// on macOS. The correctly rounded n-digit decimal need not read back where an
// n-digit decimal does: at a power of two the doubles below lie twice as close
// as those above, and the neighbour on the other side of the value may be the
// one inside its rounding interval. So each length tries the decimal that
// snprintf rounds to and, when that misses, its neighbour across the value.
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "json/decimal_digits.h"

namespace vurda {

namespace {

// 17 significant digits tell every double apart.
constexpr int max_digits = 17;

// The double that strtod reads from the digits. They are written as an integer
// and an exponent, without a decimal point, so the locale has no say.
double read_back(const DecimalDigits& decimal) noexcept {
  char text[32];
  const auto count = static_cast<std::size_t>(decimal.count);
  std::memcpy(text, decimal.digits, count);
  text[count] = 'e';
  const std::to_chars_result written =
      std::to_chars(text + count + 1, text + sizeof text - 1, decimal.point - decimal.count);
  *written.ptr = '\0';
  return std::strtod(text, nullptr);
}

// One unit of the last digit more; 9s carry, and all 9s become 10...0.
DecimalDigits next_up(DecimalDigits decimal) noexcept {
  int index = decimal.count - 1;
  for (; index >= 0 && decimal.digits[index] == '9'; --index) {
    decimal.digits[index] = '0';
  }
  if (index >= 0) {
    ++decimal.digits[index];
  } else {
    decimal.digits[0] = '1';
    ++decimal.point;
  }
  return decimal;
}

// The decimal below with as many digits, in the decade of the value below:
// 10...0, which snprintf writes for a value it rounds up across a power of
// ten, has 9...9 of the decade below as its neighbour.
DecimalDigits next_down(DecimalDigits decimal) noexcept {
  const std::string_view digits(decimal.digits, static_cast<std::size_t>(decimal.count));
  if (digits.find_first_not_of('0', 1) == std::string_view::npos && digits[0] == '1') {
    std::memset(decimal.digits, '9', digits.size());
    --decimal.point;
    return decimal;
  }
  int index = decimal.count - 1;
  for (; decimal.digits[index] == '0'; --index) {
    decimal.digits[index] = '9';
  }
  --decimal.digits[index];
  return decimal;
}

// The decimal with `count` digits nearest to `magnitude`.
DecimalDigits rounded_to_length(double magnitude, int count) noexcept {
  char text[40];
  const int length = std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
  return read_scientific(std::string_view(text, static_cast<std::size_t>(length)));
}

// Of the decimals with `count` digits, the nearest to `magnitude` that reads
// back as it, if any: the one snprintf rounds to, else its neighbour on the
// other side of `magnitude`. No other one can read back while that neighbour
// does not, since the doubles that read back as `magnitude` form an interval.
std::optional<DecimalDigits> nearest_of_length(double magnitude, int count) noexcept {
  const DecimalDigits rounded = rounded_to_length(magnitude, count);
  const double rounded_back = read_back(rounded);
  if (rounded_back == magnitude) {
    return rounded;
  }
  // strtod is monotonic: the decimal lies on the side of `magnitude` that its double does.
  const DecimalDigits neighbour = rounded_back > magnitude ? next_down(rounded) : next_up(rounded);
  if (read_back(neighbour) == magnitude) {
    return neighbour;
  }
  return std::nullopt;
}

}  // namespace

DecimalDigits shortest_digits_by_printf(double magnitude) noexcept {
  // If a decimal of n digits reads back, so does one of n + 1 digits, the same
  // with a zero appended: the shortest length is found by bisection.
  int shortest = 1;
  int longest = max_digits;
  std::optional<DecimalDigits> found;
  while (shortest < longest) {
    const int middle = shortest + (longest - shortest) / 2;
    if (std::optional<DecimalDigits> digits = nearest_of_length(magnitude, middle)) {
      found = digits;
      longest = middle;
    } else {
      shortest = middle + 1;
    }
  }
  if (found) {
    return *found;
  }
  return rounded_to_length(magnitude, max_digits);  // reads back, as every 17 digits do
}

}  // namespace vurda

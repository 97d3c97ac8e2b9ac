#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/decimal_digits.h"

namespace vurda {

DecimalDigits shortest_digits_by_printf(double magnitude) noexcept {
  char text[32];
  // Correctly rounded digits at growing precision; 17 significant digits always read back.
  int length = 0;
  for (int precision = 0; precision <= 16; ++precision) {
    length = std::snprintf(text, sizeof text, "%.*e", precision, magnitude);
    if (std::strtod(text, nullptr) == magnitude) {
      break;
    }
  }
  return read_scientific(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace vurda

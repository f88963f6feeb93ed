#include "agent/api/json_number.h"

#include <cmath>

namespace application {

std::optional<int64_t> jsonWholeNumber(const nlohmann::json& value, int64_t minimum,
                                       int64_t maximum) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (maximum < 0 || number > static_cast<uint64_t>(maximum)) return std::nullopt;
    const auto signedNumber = static_cast<int64_t>(number);
    if (signedNumber < minimum) return std::nullopt;
    return signedNumber;
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < minimum || number > maximum) return std::nullopt;
    return number;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    // Compared as doubles first: only a value known to lie within the 64-bit range is converted.
    // 2^63 is exact as a double; every double below it converts without overflow.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return std::nullopt;
    const auto whole = static_cast<int64_t>(number);
    if (whole < minimum || whole > maximum) return std::nullopt;
    return whole;
  }
  // Not a number: let the library raise its own type error.
  return value.get<int64_t>();
}

}  // namespace application

// Whole numbers read from request bodies, without casting.
//
// A JSON number may arrive as a signed or unsigned integer or as a floating-point value (also
// integers beyond 64 bits, which the parser keeps only as doubles; it refuses 1e400 itself, but
// a value built in code may be infinite). Converting such a value with the JSON library's get<T>()
// would cast it silently (a fraction cut, a huge double made undefined). These readers accept a
// number only when it is whole, finite and fits the target type, so a field never holds anything
// but what was sent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace application {

// The value of `value` as an integer in [minimum, maximum]:
//  - a JSON integer (signed or unsigned) within the range;
//  - a floating-point number that is finite, has no fraction and lies within the range;
//  - anything else that is a number: std::nullopt (out of range, fractional, infinite).
// `value` that is not a number at all throws the JSON library's type_error (302), as get<T>()
// would, so callers report a wrong type with the library's own text.
std::optional<int64_t> jsonWholeNumber(const nlohmann::json& value, int64_t minimum,
                                       int64_t maximum);

}  // namespace application

/*
 * Checks application::jsonWholeNumber, which takes a parsed JSON value and inclusive minimum and
 * maximum bounds and returns the value as int64_t, or nullopt if it is refused. A number is
 * accepted only when it is whole, finite and inside the bounds. Whole doubles such as 7.0 are
 * accepted, so the test does not require an integer token. JSON values that are not numbers do not
 * return nullopt; they throw the library's own type error instead.
 */
#include "agent/api/json_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using application::jsonWholeNumber;
// These bounds span the whole int64_t range, so the rows that use them test only whether the
// number fits in 64 signed bits.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// One table row: `expected` holds the returned value, or nullopt when the number must be refused.
struct NumberCase {
  const char* name;
  const char* json;
  int64_t minimum;
  int64_t maximum;
  std::optional<int64_t> expected;
};

TEST(JsonWholeNumber, AcceptsOnlyWholeFiniteNumbersInRange) {
  // 9223372036854775808.0 is exactly 2^63, one above kMax64, so it is refused. -2^63 as a double
  // equals kMin64 exactly and is kept. "-0.0" comes back as 0.
  const NumberCase cases[] = {
      {"small integer", "5", 0, 10, 5},
      {"below minimum", "-1", 0, 10, std::nullopt},
      {"above maximum", "11", 0, 10, std::nullopt},
      {"whole double", "7.0", 0, 10, 7},
      {"negative zero", "-0.0", 0, 10, 0},
      {"fraction", "1.5", 0, 10, std::nullopt},
      {"double beyond 64 bits", "1e19", kMin64, kMax64, std::nullopt},
      {"2^63 as double", "9223372036854775808.0", kMin64, kMax64, std::nullopt},
      {"-2^63 as double", "-9223372036854775808.0", kMin64, kMax64, kMin64},
      {"int64 maximum", "9223372036854775807", kMin64, kMax64, kMax64},
      {"int64 minimum", "-9223372036854775808", kMin64, kMax64, kMin64},
      {"unsigned above int64", "9223372036854775808", kMin64, kMax64, std::nullopt},
      {"uint64 maximum", "18446744073709551615", kMin64, kMax64, std::nullopt},
      {"beyond uint64", "18446744073709551616", kMin64, kMax64, std::nullopt},
      {"uint32 maximum", "4294967295", 0, 4294967295, 4294967295},
      {"uint32 overflow", "4294967296", 0, 4294967295, std::nullopt},
      {"uint8 overflow", "256", 0, 255, std::nullopt},
      {"negative into unsigned", "-5", 0, 4294967295, std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE adds the row's name to any failure, because every row runs through this one
    // line.
    EXPECT_EQ(jsonWholeNumber(nlohmann::json::parse(c.json), c.minimum, c.maximum), c.expected);
  }
}

TEST(JsonWholeNumber, RefusesNonFiniteValues) {
  // The parser refuses 1e400 itself; values built in code can still be infinite or NaN.
  for (double value :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    // nlohmann::json stores these doubles as they are, so the function sees non-finite input even
    // though parsing text never yields it.
    EXPECT_EQ(jsonWholeNumber(nlohmann::json(value), kMin64, kMax64), std::nullopt) << value;
  }
}

TEST(JsonWholeNumber, NonNumbersRaiseTheLibraryTypeError) {
  for (const char* json : {"\"5\"", "true", "null", "[]", "{}"}) {
    SCOPED_TRACE(json);
    try {
      jsonWholeNumber(nlohmann::json::parse(json), kMin64, kMax64);
      // Reached only when no exception is thrown. Any exception other than type_error escapes the
      // catch and also fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const nlohmann::json::type_error& e) {
      // 302 is nlohmann's type_error id for reading a value as the wrong type. The message check
      // confirms the number conversion raised it.
      EXPECT_EQ(e.id, 302);
      EXPECT_NE(std::string(e.what()).find("type must be number"), std::string::npos) << e.what();
    }
  }
}

}  // namespace

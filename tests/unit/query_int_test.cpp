/*
 * Checks how a whole number is read from a raw query string: the value is percent-decoded, must
 * consist of ASCII digits only, and otherwise gives way to the caller's fallback.
 */
#include "handler/query_int.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillery::handler {
namespace {

struct Case {
  std::string_view query;
  int64_t want;
};

TEST(QueryInt, DigitsOnlyWithWrappingArithmetic) {
  constexpr int64_t kFallback = 50;
  // The first readable pair of that name wins; a pair with a semicolon or a broken escape is
  // passed over. Overflow wraps modulo 2^64 instead of falling back: 2^64 + 1 gives 1 and 2^64 - 1
  // gives -1, so a result can be negative although a minus sign is refused.
  const Case cases[] = {
      {"limit=007", 7},
      {"limit=0", 0},
      {"limit=", kFallback},
      {"limit", kFallback},
      {"", kFallback},
      {"other=5", kFallback},
      {"limit=-1", kFallback},
      {"limit=+5", kFallback},  // "+" arrives as a blank
      {"limit=%2B5", kFallback},
      {"limit=5%20", kFallback},
      {"limit=5&limit=9", 5},
      {"limit=%35", 5},
      {"limit=1e3", kFallback},
      {"limit=1.5", kFallback},
      {"limit=\xD9\xA3", kFallback},  // ARABIC-INDIC DIGIT THREE
      {"limit=%D9%A3", kFallback},
      {"limit=\xFF", kFallback},
      {"a;b=1&limit=3", 3},
      {"limit=3;x", kFallback},
      {"limit=%zz&limit=4", 4},
      {"limit=00000000000000000000000000001", 1},
      {"limit=9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"limit=9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"limit=18446744073709551615", -1},
      {"limit=18446744073709551616", 0},
      {"limit=18446744073709551617", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryInt(c.query, "limit", kFallback), c.want) << c.query;
  }
}

}  // namespace
}  // namespace quillery::handler

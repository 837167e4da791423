#pragma once
// Integer query parameters: digits only, read with wrapping 64-bit arithmetic.

#include <cstdint>
#include <string_view>

namespace quillery::handler {

// The first value for `key` in the raw query string as a decimal number, or `fallback` when the
// value is absent, empty or holds anything but the ASCII digits 0-9 (so no sign, blank or
// non-ASCII digit). There is no overflow check: the number wraps modulo 2^64 into a signed value,
// so 9223372036854775808 reads as INT64_MIN and 18446744073709551617 as 1.
int64_t queryInt(std::string_view rawQuery, std::string_view key, int64_t fallback);

}  // namespace quillery::handler

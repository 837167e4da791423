#pragma once
// Percent-decoding, and form-style reading of a URL query string ("a=1&b=x+y&c=%35").

#include <optional>
#include <string>
#include <string_view>

namespace quillery::http {

// `s` with every percent escape decoded, and "+" read as a blank when `plusIsBlank` (a query
// string's convention, not a path's); nullopt when a "%" is not followed by two hexadecimal digits.
// Decoded bytes are kept as they are, "%2F" and "%00" included.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank);

// The first value given for `key`, decoded, or nullopt when no well-formed pair carries it.
// Pairs are split on "&"; empty pairs are skipped; a pair holding ";" or a bad percent escape (a
// "%" not followed by two hexadecimal digits) is dropped; key and value split at the first "=", a
// pair without one having an empty value; "+" stands for a blank. Decoded bytes are kept as they
// are, valid UTF-8 or not.
std::optional<std::string> FormValue(std::string_view rawQuery, std::string_view key);

}  // namespace quillery::http

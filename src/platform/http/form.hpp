#pragma once
// Form-style reading of a URL query string ("a=1&b=x+y&c=%35").

#include <optional>
#include <string>
#include <string_view>

namespace quillery::http {

// The first value given for `key`, decoded, or nullopt when no well-formed pair carries it.
// Pairs are split on "&"; empty pairs are skipped; a pair holding ";" or a bad percent escape (a
// "%" not followed by two hexadecimal digits) is dropped; key and value split at the first "=", a
// pair without one having an empty value; "+" stands for a blank. Decoded bytes are kept as they
// are, valid UTF-8 or not.
std::optional<std::string> FormValue(std::string_view rawQuery, std::string_view key);

}  // namespace quillery::http

/*
 * Decodes percent escapes and looks up one key in a query string, pair by pair. FormValue splits
 * on the raw separators before it decodes, so an escaped "&" or "=" stays part of its key or
 * value.
 */
#include "platform/http/form.hpp"

#include "platform/text/hex.hpp"

namespace quillery::http {

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" gives 0 + 2 >= 2 and fails, while "%41" passes
      // and yields 4 << 4 | 1, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = text::HexDigitValue(s[i + 1]);
      const int lo = text::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> FormValue(std::string_view rawQuery, std::string_view key) {
  std::size_t next = 0;
  while (next <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', next);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view pair = rawQuery.substr(next, amp - next);
    // After the last pair this is size + 1, which ends the loop.
    next = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);

    // A pair is dropped for a bad escape in its key before its value is looked at.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != key) continue;
    } else {
      const auto decodedKey = PercentDecode(rawKey, true);
      if (!decodedKey || *decodedKey != key) continue;
    }
    // A bad escape in the value does not end the search: "a=%zz&a=1" yields "1" for "a".
    if (auto value = PercentDecode(rawValue, true)) return value;
  }
  return std::nullopt;
}

}  // namespace quillery::http

#include "platform/http/form.hpp"

namespace quillery::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes and "+" decoded; nullopt for a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> FormValue(std::string_view rawQuery, std::string_view key) {
  std::size_t next = 0;
  while (next <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', next);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view pair = rawQuery.substr(next, amp - next);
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
      const auto decodedKey = Unescape(rawKey);
      if (!decodedKey || *decodedKey != key) continue;
    }
    if (auto value = Unescape(rawValue)) return value;
  }
  return std::nullopt;
}

}  // namespace quillery::http

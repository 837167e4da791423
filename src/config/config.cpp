#include "config/config.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quillery::config {

namespace {
constexpr std::string_view kMask = "****";
constexpr size_t kShownBytes = 30;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// key=value settings: replaces the value of every password setting. Values may be single-quoted
// with backslash escapes, as the client reads them.
std::string maskKeyValue(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string_view key = s.substr(keyStart, i - keyStart);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      out.append(s.substr(start, i - start));
      continue;
    }
    ++i;  // '='
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t valueStart = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        ++i;
      }
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        ++i;
      }
    }
    out.append(s.substr(start, valueStart - start));
    if (key == "password") {
      out.append(kMask);
    } else {
      out.append(s.substr(valueStart, i - valueStart));
    }
  }
  return out;
}

// URL form: the password is the user information after its first colon. The user information is
// taken up to the last '@', so a password holding an unescaped '/', '?' or '@' is still hidden
// (hiding too much is harmless). A "password" query parameter is masked as well.
std::string maskURL(std::string_view s, size_t authorityStart) {
  std::string out(s.substr(0, authorityStart));
  std::string_view rest = s.substr(authorityStart);
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1));
      out.append(kMask);
    } else {
      out.append(userinfo);
    }
    rest.remove_prefix(at);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "password") {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::string getEnv(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return std::string(v);
}

std::string buildDatabaseURL() {
  std::string url = getEnv("DB_URL", "");
  if (!url.empty()) return url;
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", getEnv("POSTGRES_USER", "tessel"),
                     getEnv("POSTGRES_PASSWORD", defaultDBPassword),
                     getEnv("POSTGRES_HOST", "localhost"), getEnv("POSTGRES_PORT", "5432"),
                     getEnv("POSTGRES_DB", "tessel_ai"), getEnv("POSTGRES_SSLMODE", "disable"));
}

Config Load() {
  Config c;
  c.Port = getEnv("PORT", "8091");
  c.DatabaseURL = buildDatabaseURL();
  return c;
}

std::string maskDBURL(std::string_view url) {
  // The client takes a URL only with one of these two prefixes; anything else is key=value settings.
  std::string masked;
  if (url.starts_with("postgresql://")) {
    masked = maskURL(url, 13);
  } else if (url.starts_with("postgres://")) {
    masked = maskURL(url, 11);
  } else {
    masked = maskKeyValue(url);
  }
  if (masked.size() > kShownBytes) {
    masked.resize(kShownBytes);
    masked.append("...");
  }
  return masked;
}

}  // namespace quillery::config

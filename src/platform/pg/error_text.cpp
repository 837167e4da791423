#include "platform/pg/error_text.hpp"

#include <libpq-fe.h>

namespace quillery::pg {

namespace {

bool isBreak(char c) {
  return c == '\n' || c == '\r' || c == '\t';
}
bool isBlank(char c) {
  return c == ' ' || isBreak(c);
}

// The password of a key=value string: the value of the last "password" key, unquoted.
std::string passwordInKeywords(std::string_view s) {
  std::string found;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) ++i;
  };
  while (true) {
    skipBlanks();
    if (i >= s.size()) break;
    size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isBlank(s[i])) ++i;
    std::string_view key = s.substr(keyStart, i - keyStart);
    skipBlanks();
    if (i >= s.size() || s[i] != '=') continue;  // libpq refuses this; look on
    ++i;
    skipBlanks();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !isBlank(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
    }
    if (key == "password") found = std::move(value);
  }
  return found;
}

}  // namespace

std::string foldErrorText(std::string_view text) {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isBreak(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // A break swallows the blanks around it, so "refused\n\tIs" reads "refused Is".
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (i < text.size() && isBlank(text[i])) ++i;
    if (!out.empty()) out.push_back(' ');
  }
  return out;
}

std::string resultErrorText(const pg_result* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (severity == nullptr || primary == nullptr) {
    std::string text = foldErrorText(PQresultErrorMessage(result));
    return text.empty() ? std::string("statement failed without a message") : text;
  }
  std::string text = severity;
  text += ": ";
  text += foldErrorText(primary);
  if (sqlstate != nullptr) {
    text += " (SQLSTATE ";
    text += sqlstate;
    text += ")";
  }
  return text;
}

std::string passwordIn(std::string_view conninfo) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!conninfo.starts_with(scheme)) continue;
    // As libpq reads it: user information ends at the first '@', unless a '/' comes first.
    std::string_view rest = conninfo.substr(scheme.size());
    size_t end = rest.find_first_of("@/");
    if (end == std::string_view::npos || rest[end] != '@') return {};
    std::string_view userinfo = rest.substr(0, end);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return {};
    return std::string(userinfo.substr(colon + 1));
  }
  return passwordInKeywords(conninfo);
}

std::string hidePassword(std::string text, std::string_view password) {
  if (password.empty()) return text;
  static constexpr std::string_view kMask = "xxxxx";
  for (size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + kMask.size())) {
    text.replace(at, password.size(), kMask);
  }
  return text;
}

}  // namespace quillery::pg

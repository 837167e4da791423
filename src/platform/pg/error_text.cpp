/*
 * Turns libpq's messages into single-line text and replaces the passwords of a connection string
 * in them with a fixed mask. Masking has two stages: passwordPieces picks a URL or a key=value
 * scanner by the string's prefix and lists byte ranges with values, then hidePasswords replaces
 * both spellings in the text. The scanners read the raw string themselves, so they also work on
 * one that libpq's parser has refused. Nothing here keeps state between calls.
 */
#include "platform/pg/error_text.hpp"

#include <libpq-fe.h>

#include <algorithm>

namespace quillery::pg {

namespace {

bool isBreak(char c) {
  return c == '\n' || c == '\r' || c == '\t';
}
bool isBlank(char c) {
  return c == ' ' || isBreak(c);
}
// Blanks between key=value settings, as libpq skips them (isspace).
bool isSettingSpace(char c) {
  return isBlank(c) || c == '\f' || c == '\v';
}

// Every "password" setting of a key=value string. Values may be single-quoted; a backslash
// escapes the next character, inside quotes or not.
void keywordPasswords(std::string_view s, std::vector<PasswordPiece>& out) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSettingSpace(s[i])) ++i;
    size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSettingSpace(s[i])) ++i;
    std::string_view key = s.substr(keyStart, i - keyStart);
    while (i < s.size() && isSettingSpace(s[i])) ++i;
    // Here i is at the next word, which is then read as a key itself: in "foo password=x", foo is
    // passed over and password is still found.
    if (i >= s.size() || s[i] != '=') continue;  // libpq refuses this; look on
    ++i;
    while (i < s.size() && isSettingSpace(s[i])) ++i;
    // begin is taken before any opening quote and end after the closing one, so for
    // password='a\'b' the range spans six characters while value is the three of a'b.
    PasswordPiece piece{i, i, {}};
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') {
        // A backslash that ends the string has nothing to escape and is kept as a plain character,
        // which also keeps i in bounds.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        piece.value.push_back(s[i++]);
      }
      // A quote that is never closed runs to the end of the string, and the piece is still listed.
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !isSettingSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        piece.value.push_back(s[i++]);
      }
    }
    piece.end = i;
    if (key == "password") out.push_back(std::move(piece));
  }
}

void addURLPiece(std::string_view s, size_t begin, size_t end, std::vector<PasswordPiece>& out) {
  out.push_back(PasswordPiece{begin, end, std::string(s.substr(begin, end - begin))});
}

// The user information's password, with the user information ending at `at`, and every
// "password" parameter of the query that follows it.
void urlPasswords(std::string_view s, size_t authority, size_t at,
                  std::vector<PasswordPiece>& out) {
  size_t after = authority;
  if (at != std::string_view::npos) {
    // The first colon ends the user name, so in "u:a:b@h" the password is "a:b".
    size_t colon = s.substr(authority, at - authority).find(':');
    if (colon != std::string_view::npos) addURLPiece(s, authority + colon + 1, at, out);
    after = at;
  }
  // Searching only behind the user information keeps a '?' inside the password from being taken
  // for the start of the query.
  size_t q = s.find('?', after);
  if (q == std::string_view::npos) return;
  for (size_t pair = q + 1;;) {
    size_t amp = s.find('&', pair);
    size_t pairEnd = amp == std::string_view::npos ? s.size() : amp;
    std::string_view p = s.substr(pair, pairEnd - pair);
    size_t eq = p.find('=');
    if (eq != std::string_view::npos && p.substr(0, eq) == "password") {
      addURLPiece(s, pair + eq + 1, pairEnd, out);
    }
    if (amp == std::string_view::npos) break;
    pair = amp + 1;
  }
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
    // Trailing blanks were cut up front, so more text follows here and the blank never ends the
    // line; breaks at the very start leave nothing.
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

std::vector<PasswordPiece> passwordPieces(std::string_view conninfo) {
  std::vector<PasswordPiece> out;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!conninfo.starts_with(scheme)) continue;
    const size_t authority = scheme.size();
    const size_t lastAt = conninfo.rfind('@');
    urlPasswords(conninfo, authority, lastAt, out);
    // libpq's reading: the user information ends at the first '@', unless a '/' comes first.
    size_t firstAt = conninfo.find_first_of("@/", authority);
    if (firstAt != std::string_view::npos && conninfo[firstAt] != '@') {
      firstAt = std::string_view::npos;
    }
    if (firstAt != lastAt) urlPasswords(conninfo, authority, firstAt, out);
    // Both readings often find the same pieces.
    std::sort(out.begin(), out.end(), [](const PasswordPiece& a, const PasswordPiece& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    auto same = [](const PasswordPiece& a, const PasswordPiece& b) {
      return a.begin == b.begin && a.end == b.end;
    };
    out.erase(std::unique(out.begin(), out.end(), same), out.end());
    return out;
  }
  keywordPasswords(conninfo, out);
  return out;
}

std::string hidePassword(std::string text, std::string_view password) {
  // An empty needle matches at every position, so the loop below would insert masks without end.
  if (password.empty()) return text;
  static constexpr std::string_view kMask = "xxxxx";
  // The search resumes behind the mask, so a password such as "x" is not found again inside it.
  for (size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + kMask.size())) {
    text.replace(at, password.size(), kMask);
  }
  return text;
}

std::string hidePasswords(std::string text, std::string_view conninfo) {
  std::vector<std::string> secrets;
  for (PasswordPiece& p : passwordPieces(conninfo)) {
    secrets.emplace_back(conninfo.substr(p.begin, p.end - p.begin));
    secrets.push_back(std::move(p.value));
  }
  // Longest first: a password that holds another one is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    // Masking "ab" before "abc" would leave the "c" readable. Ordering equal lengths by text puts
    // duplicates side by side, as std::unique needs.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  for (const std::string& secret : secrets) text = hidePassword(std::move(text), secret);
  return text;
}

}  // namespace quillery::pg

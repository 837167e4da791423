/*
 * Splits the value at its first blank, compares the scheme and scans the rest once from left to
 * right, working on views of the caller's text throughout.
 */
#include "access/bearer.hpp"

#include <string_view>

namespace quillery::access {

namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// Only a is folded, so lowerB must already be in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view value) {
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos || !equalsIgnoringCase(value.substr(0, blank), "bearer")) {
    return std::nullopt;
  }
  std::string_view token = value.substr(blank);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  size_t i = 0;
  while (i < token.size() && isTokenChar(token[i])) ++i;
  // Padding needs a token character before it: "ab==" passes, while "==" stops here and "a=b"
  // fails the end check below.
  if (i == 0) return std::nullopt;
  while (i < token.size() && token[i] == '=') ++i;
  if (i != token.size()) return std::nullopt;
  return token;
}

}  // namespace quillery::access

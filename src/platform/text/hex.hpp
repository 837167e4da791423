#pragma once
// Hexadecimal digits, as percent escapes in URLs and "\u" escapes in JSON write them.

namespace quillery::text {

// The value (0-15) of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quillery::text

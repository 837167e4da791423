#pragma once
// The lexical half of the request-body decoder: white space, literals, numbers, strings with their
// escapes, and the walk that checks a value without keeping it. The decoder (reader.cpp) builds
// the structure on top; nothing else uses this header.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/reader.hpp"

namespace quillery::json::detail {

inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The kind a value starting with `first` has, as fault descriptions name it.
std::string_view KindName(char first);
// True when `c` can begin a JSON value.
bool StartsValue(char c);

// A cursor over one input. Every Read/Skip returns false on a syntax fault, which ends decoding:
// the caller unwinds, and fault() says what went wrong, on one line.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  const std::string& fault() const { return fault_; }

 protected:
  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipSpace();

  bool SyntaxFault(std::string message);
  bool UnexpectedEnd() { return SyntaxFault(std::string(kUnexpectedEnd)); }
  bool BadChar(char c, std::string_view context);

  // Reads `"key" :`, leaving the key decoded in *key, or only checked when key is null.
  bool ReadKeyAndColon(std::string* key);
  // Checks one value without keeping it; `depth` counts the containers already open around it.
  bool SkipValue(int depth);
  bool ReadLiteral(std::string_view word);
  // Checks a number against the JSON grammar; gives its text and whether it has neither fraction
  // nor exponent when asked.
  bool ReadNumber(std::string_view* token, bool* integral);
  // At the opening quote. Decodes into *out (appending) or, when out is null, only checks the
  // syntax. Decoded text is always valid UTF-8: a byte that begins no valid sequence and a lone
  // surrogate escape each become U+FFFD.
  bool ReadString(std::string* out);

  std::string_view in_;
  std::size_t pos_ = 0;

 private:
  void SkipDigits();
  bool ReadEscape(std::string* out);
  bool ReadHex4(char32_t* cp);
  void AppendEscaped(std::string& out, char32_t cp);
  void SetContainer(int level, bool object);
  bool IsObject(int level) const;

  std::string fault_;
  // Open containers of SkipValue, one bit each (1 = object): nesting costs no call stack.
  std::array<uint64_t, (kMaxDepth + 63) / 64> containers_{};
};

}  // namespace quillery::json::detail

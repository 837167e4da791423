#pragma once
// UTF-8 decoding with one rule everywhere: a byte that does not begin a valid sequence (bad lead
// byte, truncated sequence, overlong form, encoded surrogate, beyond U+10FFFF) stands for one
// U+FFFD, and decoding goes on with the very next byte. The JSON writer, the keyword reader and the
// similarity score all count characters this way, so they must agree byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Length (2..4) of the valid multi-byte sequence that begins at s[i], or 0 when there is none.
// s[i] must be a byte >= 0x80; ASCII is handled by the callers' fast paths.
inline std::size_t MultiByteLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t avail = s.size() - i;
  const unsigned char c = p[0];
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (c < 0xE0) return (avail >= 2 && cont(1)) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // E0 needs A0..BF (no overlong forms); ED needs 80..9F (no surrogates).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // F0 needs 90..BF (no overlong forms); F4 needs 80..8F (nothing past U+10FFFF).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

// Length of the valid sequence that begins at s[i] (1 for ASCII), or 0 when the byte there does
// not begin one.
inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 1 : MultiByteLength(s, i);
}

struct Decoded {
  char32_t cp;      // the code point, or kReplacement for a byte that begins no valid sequence
  std::size_t len;  // bytes consumed, always at least 1
};

// Decodes the character at s[i]; i must be < s.size().
inline Decoded DecodeAt(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) return {p[0], 1};
  switch (MultiByteLength(s, i)) {
    case 2:
      return {static_cast<char32_t>((p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu)), 2};
    case 3:
      return {static_cast<char32_t>((p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)),
              3};
    case 4:
      return {static_cast<char32_t>((p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 |
                                    (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu)),
              4};
    default:
      return {kReplacement, 1};
  }
}

// Appends the code points of s to out.
void Decode(std::string_view s, std::vector<char32_t>& out);
std::u32string Decode(std::string_view s);

// Appends the UTF-8 form of cp; a surrogate or a value past U+10FFFF is written as U+FFFD.
void AppendUTF8(std::string& out, char32_t cp);

// True when every byte of s belongs to a valid sequence.
bool IsValid(std::string_view s);

// s with each byte that begins no valid sequence replaced by U+FFFD (EF BF BD).
std::string ToValid(std::string_view s);

// Unicode simple lower-case mapping, one code point at a time: no locale, no special casing, so the
// text never grows or shrinks in characters. Invalid bytes become U+FFFD.
std::string ToLowerSimple(std::string_view s);

// The number of code points of s, each byte that begins no valid sequence counting as one (as it
// decodes to U+FFFD).
std::size_t CodePointCount(std::string_view s);

// Whether `hay` holds `needle` as a run of bytes, in time linear in their lengths: a plain search
// takes the product of the two on texts made to that end (a long run of one letter searched for
// that letter and then another).
bool Contains(std::string_view hay, std::string_view needle);

}  // namespace quillery::text

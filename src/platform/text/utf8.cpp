/*
 * Converts between UTF-8 bytes and code points, and checks, repairs, lower-cases, counts and
 * searches text. The functions that walk a string advance by the length that DecodeAt or
 * SequenceLength reports for each position. DecodeAt yields at least 1, so its loops always end;
 * SequenceLength yields 0 on a bad byte, which the caller must handle itself. Contains compares
 * raw bytes and decodes nothing.
 */
#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>

namespace quillery::text {

void Decode(std::string_view s, std::vector<char32_t>& out) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch and comes
  // out as EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 2, 02 and 2C and is written as E2 82 AC.
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

bool IsValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    // Flushes the valid bytes before the bad one, then restarts the run just past it: for 61 FF 62
    // this appends 61 and EF BF BD, and the 62 follows after the loop.
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    run = ++i;
  }
  out.append(s.substr(run));
  return out;
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    i += d.len;
    if (d.cp < 0x80) {
      // ASCII is by far the common case; its mapping is fixed.
      const char c = static_cast<char>(d.cp);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    // The mapped character may differ in byte length: U+0130 takes two bytes, its lower case "i"
    // one.
    AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
  }
  return out;
}

std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeAt(s, i).len) ++n;
  return n;
}

bool Contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  // Up to this long, the library's search costs at most this factor over a linear one.
  constexpr std::size_t kShortNeedle = 16;
  if (needle.size() <= kShortNeedle) return hay.find(needle) != std::string_view::npos;
  // Knuth-Morris-Pratt: for each prefix of the needle, the longest proper prefix that is also
  // its suffix.
  std::vector<std::size_t> border(needle.size(), 0);
  // For "abab" the borders are 0, 0, 1, 2. On a mismatch k falls back to the next shorter border.
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  // k counts the needle bytes matched up to hay[i]. A full match returns at once, so needle[k]
  // stays in range, and i never moves back, which keeps the search linear.
  for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = border[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace quillery::text

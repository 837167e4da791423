#include "platform/json/writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/utf8.hpp"

namespace quillery::json {
namespace {

// What each byte needs inside a JSON string: kSafe (copied as is), kUtf8 (lead or stray byte of
// a multi-byte sequence, checked), kHex (\u00XX), or the letter that follows the backslash.
constexpr char kSafe = 0;
constexpr char kUtf8 = 1;
constexpr char kHex = 2;

constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kHex;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kUtf8;
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = kHex;
  t['>'] = kHex;
  t['&'] = kHex;
  return t;
}
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero when some byte of v is zero (exact for the question whether any is).
constexpr std::uint64_t HasZeroByte(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

// One high bit per byte of the 8 at p that needs attention: not ASCII, below 0x20, or one of
// " \\ < > &. Bits above the first marked byte may be spurious (borrows); the lowest set bit is
// always the first such byte.
static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
inline std::uint64_t AttentionMask(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return (x & kHighs) | HasZeroByte(x ^ (kOnes * '"')) | HasZeroByte(x ^ (kOnes * '\\')) |
         HasZeroByte(x ^ (kOnes * '<')) | HasZeroByte(x ^ (kOnes * '>')) |
         HasZeroByte(x ^ (kOnes * '&')) | ((x - kOnes * 0x20) & ~x & kHighs);
}

// The index of the first byte at or after i that is not plain ASCII copied as is (or n).
inline std::size_t SkipPlainAscii(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen at a time: a signed compare with 0x20 catches both the control bytes and every byte
  // from 0x80 (negative as a signed byte).
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))),
        _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                     _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
    i += 16;
  }
#endif
  while (n - i >= 8) {
    const std::uint64_t m = AttentionMask(p + i);
    if (m != 0) return i + (static_cast<std::size_t>(std::countr_zero(m)) >> 3);
    i += 8;
  }
  return i;
}

// A well-formed three-byte sequence (CJK and most other scripts) that is copied as is: not an
// overlong form, not a surrogate, and not U+2028 or U+2029 (E2 80 A8 and E2 80 A9), which are
// escaped.
inline bool PlainThreeByte(const unsigned char* p) {
  const unsigned c = p[0];
  const unsigned shape = c | (unsigned{p[1]} << 8) | (unsigned{p[2]} << 16);
  if ((shape & 0xC0C0F0) != 0x8080E0) return false;
  if ((0xDFFA >> (c & 0xF)) & 1) return true;  // any lead but E0, E2 and ED
  if (c == 0xE0) return p[1] >= 0xA0;
  if (c == 0xED) return p[1] < 0xA0;
  if (c == 0xE2) return !(p[1] == 0x80 && (p[2] & 0xFE) == 0xA8);
  return true;
}

#if defined(__SSE2__)
// Whether the 15 bytes at p (16 readable) are five three-byte sequences that are copied as they
// are, each led by E3 to EC, EE or EF: CJK, kana, hangul and full-width forms. Other leads (E0's
// overlong forms, E2's U+2028 and U+2029, ED's surrogates) are left to PlainThreeByte.
inline bool FivePlainThreeByte(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                      _mm_set1_epi8(static_cast<char>(0x80)));
  // E3 <= v <= EF (unsigned), and not ED.
  const __m128i inRange =
      _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(0xE3))), v),
                    _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(0xEF))), v));
  const __m128i lead =
      _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))), inRange);
  // Continuation bytes at 1, 2, 4, 5, ... 14 and none at 0, 3, ... 12, where the leads are.
  const auto contBits = static_cast<unsigned>(_mm_movemask_epi8(cont)) & 0x7FFFu;
  const auto leadBits = static_cast<unsigned>(_mm_movemask_epi8(lead)) & 0x1249u;
  return contBits == 0x6DB6u && leadBits == 0x1249u;
}
#endif

// The index of the first byte of s that is not plain ASCII copied as is (or its size).
inline std::size_t PlainAsciiPrefix(const unsigned char* p, std::size_t n) {
  std::size_t i = SkipPlainAscii(p, 0, n);
  while (i < n && kEscape[p[i]] == kSafe) ++i;
  return i;
}

// s quoted and escaped; its first `plain` bytes are plain ASCII.
void AppendEscaped(std::string& out, std::string_view s, std::size_t plain) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t start = out.size();
  // Room for the worst case (every byte written as \u00XX) plus the quotes; the string is cut to
  // what was written. Most text needs no escape, so runs are copied whole.
  out.resize_and_overwrite(start + 6 * n + 2, [&](char* buf, std::size_t) {
    char* w = buf + start;
    *w++ = '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = plain;
    auto flush = [&] {
      std::memcpy(w, s.data() + run, i - run);
      w += i - run;
    };
    while (i < n) {
      if (p[i] < 0x80) {
        // Plain ASCII goes many bytes at a time, up to the first byte that needs attention.
        i = SkipPlainAscii(p, i, n);
        if (i >= n) break;
      }
      const unsigned char c = p[i];
      const char e = kEscape[c];
      if (e == kSafe) {
        ++i;
        continue;
      }
      std::size_t skip = 1;
      if (e == kUtf8) {
        // The common case first: a run of plain three-byte sequences stays in this loop.
        if (n - i >= 3 && PlainThreeByte(p + i)) {
          i += 3;
          for (;;) {
#if defined(__SSE2__)
            while (n - i >= 16 && FivePlainThreeByte(p + i)) i += 15;
#endif
            // One at a time, five of them before the wider test again.
            int k = 0;
            while (k < 5 && n - i >= 3 && PlainThreeByte(p + i)) {
              i += 3;
              ++k;
            }
            if (k < 5) break;
          }
          continue;
        }
        const std::size_t len = text::MultiByteLength(s, i);
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        const bool lineSep =
            len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
        if (len != 0 && !lineSep) {
          i += len;
          continue;
        }
        flush();
        if (lineSep) {
          std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          skip = 3;
        } else {
          std::memcpy(w, "\\ufffd", 6);
        }
        w += 6;
      } else if (e == kHex) {
        flush();
        const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        std::memcpy(w, u, 6);
        w += 6;
      } else {
        flush();
        *w++ = '\\';
        *w++ = e;
      }
      i += skip;
      run = i;
    }
    flush();
    *w++ = '"';
    return static_cast<std::size_t>(w - buf);
  });
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Most strings of a record (ids, names, instants, keys) are plain ASCII: one scan, one copy.
  const std::size_t plain =
      PlainAsciiPrefix(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  if (plain < s.size()) {
    AppendEscaped(out, s, plain);
    return;
  }
  const std::size_t start = out.size();
  const std::size_t end = start + s.size() + 2;
  out.resize_and_overwrite(end, [&](char* buf, std::size_t) {
    buf[start] = '"';
    std::memcpy(buf + start + 1, s.data(), s.size());
    buf[end - 1] = '"';
    return end;
  });
}

bool AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // The shortest digits that read back to v, then laid out by hand: the library's plain form
  // prints every digit of a large whole number (999999999999999868928) where the wire form wants
  // the shortest digits padded with zeros (999999999999999900000).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;

  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.append(sci.substr(0, e + 2));  // mantissa, 'e' and the exponent's sign
    char digits[8];
    const auto d = std::to_chars(digits, digits + sizeof digits, exp < 0 ? -exp : exp);
    out.append(digits, static_cast<std::size_t>(d.ptr - digits));
    return true;
  }

  // Digits without the point: d1 d2 ... dk, value = d1.d2...dk x 10^exp.
  char digits[24];
  std::size_t k = 0;
  for (char c : mantissa)
    if (c != '.') digits[k++] = c;
  if (negative) out.push_back('-');
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, k);
  } else if (static_cast<std::size_t>(exp) + 1 >= k) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(exp) + 1 - k, '0');
  } else {
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;
    out.append(digits, whole);
    out.push_back('.');
    out.append(digits + whole, k - whole);
  }
  return true;
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::key(std::string_view k) {
  const std::size_t plain =
      PlainAsciiPrefix(reinterpret_cast<const unsigned char*>(k.data()), k.size());
  if (plain < k.size()) {
    separate();
    AppendEscaped(out_, k, plain);
    out_.push_back(':');
    needComma_ = false;
    return;
  }
  // A record's keys are plain words: the separator, the quoted key and its colon in one go.
  const std::size_t start = out_.size();
  const bool comma = needComma_;
  const std::size_t end = start + (comma ? 1 : 0) + k.size() + 3;
  out_.resize_and_overwrite(end, [&](char* buf, std::size_t) {
    char* w = buf + start;
    if (comma) *w++ = ',';
    *w++ = '"';
    std::memcpy(w, k.data(), k.size());
    w += k.size();
    *w++ = '"';
    *w = ':';
    return end;
  });
  needComma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  AppendString(out_, s);
  needComma_ = true;
}

void Writer::int64(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  needComma_ = true;
}

void Writer::number(double v) {
  separate();
  if (!AppendNumber(out_, v)) failed_ = true;
  needComma_ = true;
}

void Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
}

void Writer::null() {
  separate();
  out_.append("null", 4);
  needComma_ = true;
}

void Writer::map(const std::map<std::string, std::int64_t>& m) {
  beginObject();
  for (const auto& [k, v] : m) {
    key(k);
    int64(v);
  }
  endObject();
}

}  // namespace quillery::json

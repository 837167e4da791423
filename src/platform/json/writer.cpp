#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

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

void AppendString(std::string& out, std::string_view s) {
  // Most text needs no escape at all; one reservation keeps the appends below from reallocating.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const char e = kEscape[p[i]];
    if (e == kSafe) {
      ++i;
      continue;
    }
    std::size_t skip = 1;
    if (e == kUtf8) {
      const std::size_t len = text::MultiByteLength(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool lineSep =
          len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !lineSep) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (lineSep) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        skip = 3;
      } else {
        out.append("\\ufffd", 6);
      }
    } else if (e == kHex) {
      out.append(s.data() + run, i - run);
      const char u[6] = {'\\', 'u', '0', '0', kHexDigits[p[i] >> 4], kHexDigits[p[i] & 0xF]};
      out.append(u, 6);
    } else {
      out.append(s.data() + run, i - run);
      const char b[2] = {'\\', e};
      out.append(b, 2);
    }
    i += skip;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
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
  separate();
  AppendString(out_, k);
  out_.push_back(':');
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

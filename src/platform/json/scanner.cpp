/*
 * Moves one cursor, pos_, over JSON text, checking the grammar and, where the caller passes an
 * output, decoding strings or handing back number tokens. SkipValue drives the other readers
 * through a whole value, while each reader can also be used alone. Readers take the current byte
 * as given, so the caller must have skipped blanks and checked for the end first. A failing step
 * stores its description and returns false, which the callers here pass straight up, leaving pos_
 * wherever reading stopped.
 */
#include "platform/json/scanner.hpp"

#include <fmt/format.h>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::json::detail {

namespace {

// The offending byte as it appears in a fault description, which must stay on one line.
std::string Describe(char c) {
  // Unsigned, so that bytes from 0x80 compare as large values and take the hex form: 0xE9 gives
  // '\xe9' and a newline '\x0a'.
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", b);
}

}  // namespace

// Looks at one byte only and calls anything unrecognised a number, so the answer means something
// only for a byte that StartsValue accepts.
std::string_view KindName(char first) {
  switch (first) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool StartsValue(char c) {
  switch (c) {
    case '"':
    case '{':
    case '[':
    case 't':
    case 'f':
    case 'n':
    case '-':
      return true;
    default:
      return IsDigit(c);
  }
}

// Stops at the end without a fault; callers test AtEnd before they read in_[pos_].
void Scanner::SkipSpace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Returns false in every case, so a caller can record the fault and leave in a single return
// statement.
bool Scanner::SyntaxFault(std::string message) {
  fault_ = std::move(message);
  return false;
}

bool Scanner::BadChar(char c, std::string_view context) {
  return SyntaxFault(fmt::format("invalid character {} {}", Describe(c), context));
}

// ReadString appends, so *key must come in empty. On success pos_ is just past the colon, with any
// blanks before the value still unread.
bool Scanner::ReadKeyAndColon(std::string* key) {
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  if (in_[pos_] != '"') return BadChar(in_[pos_], "looking for beginning of object key string");
  if (!ReadString(key)) return false;
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  if (in_[pos_] != ':') return BadChar(in_[pos_], "after object key");
  ++pos_;
  return true;
}


// Checks one value without keeping it. Nesting is tracked in a bit stack (1 = object) instead of
// recursion, so depth costs no call stack. `depth` counts the containers already open around it.
bool Scanner::SkipValue(int depth) {
  // The walk is over when depth falls back to this. Levels below base belong to the caller and
  // their bits are never read here.
  const int base = depth;
  for (;;) {
    // A value starts here.
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    const char c = in_[pos_];
    switch (c) {
      case '{':
      case '[': {
        // Tested before SetContainer, which keeps level at 9999 or less and so inside containers_.
        if (depth >= kMaxDepth) return SyntaxFault("exceeded max depth");
        const bool object = c == '{';
        SetContainer(depth, object);
        ++depth;
        ++pos_;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        // An empty container is a finished value: the break leads to the closing loop below.
        // Otherwise the first member is read by going round the outer loop again.
        if (in_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          --depth;
          break;
        }
        if (object && !ReadKeyAndColon(nullptr)) return false;
        continue;
      }
      case '"':
        if (!ReadString(nullptr)) return false;
        break;
      case 't':
        if (!ReadLiteral("true")) return false;
        break;
      case 'f':
        if (!ReadLiteral("false")) return false;
        break;
      case 'n':
        if (!ReadLiteral("null")) return false;
        break;
      default:
        if (c != '-' && !IsDigit(c)) return BadChar(c, "looking for beginning of value");
        if (!ReadNumber(nullptr, nullptr)) return false;
    }
    // A value has ended: close containers until one wants another member.
    for (;;) {
      // Tested before blanks are skipped, so pos_ stays right behind the value. A scalar at the
      // starting depth returns here at once.
      if (depth == base) return true;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const bool object = IsObject(depth - 1);
      const char d = in_[pos_];
      if (d == (object ? '}' : ']')) {
        ++pos_;
        --depth;
        continue;
      }
      if (d != ',') {
        return BadChar(d, object ? "after object key:value pair" : "after array element");
      }
      // A comma commits to another member, so a trailing one is a fault: in {"a":1,} the key
      // reader meets the brace, in [1,] the outer loop meets the bracket.
      ++pos_;
      if (object && !ReadKeyAndColon(nullptr)) return false;
      break;
    }
  }
}

// Writes the bit both ways because a closed container leaves its old bit behind: in [{},[1]] level
// 1 is first an object, then an array. Level 70 is bit 6 of word 1.
void Scanner::SetContainer(int level, bool object) {
  const auto word = static_cast<std::size_t>(level) / 64;
  const uint64_t bit = uint64_t{1} << (level % 64);
  containers_[word] = object ? containers_[word] | bit : containers_[word] & ~bit;
}
bool Scanner::IsObject(int level) const {
  return (containers_[static_cast<std::size_t>(level) / 64] >> (level % 64)) & 1;
}

// What follows the word is not looked at: for nullx this succeeds with pos_ at the x, which is
// left to the caller.
bool Scanner::ReadLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] != word[i]) {
      return BadChar(in_[pos_], fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
  }
  return true;
}

// Needs pos_ on an existing byte, as the sign test reads it unchecked. Ends at the first byte that
// cannot continue the number, without judging that byte.
bool Scanner::ReadNumber(std::string_view* token, bool* integral) {
  const std::size_t start = pos_;
  bool plain = true;
  if (in_[pos_] == '-') ++pos_;
  if (AtEnd()) return UnexpectedEnd();
  // A leading zero stands alone: 012 ends after the 0, and the caller finds the 1 where a
  // separator or the end belongs.
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (IsDigit(in_[pos_])) {
    SkipDigits();
  } else {
    return BadChar(in_[pos_], "in numeric literal");
  }
  if (!AtEnd() && in_[pos_] == '.') {
    plain = false;
    ++pos_;
    if (AtEnd()) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return BadChar(in_[pos_], "after decimal point in numeric literal");
    SkipDigits();
  }
  if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    plain = false;
    ++pos_;
    if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (AtEnd()) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return BadChar(in_[pos_], "in exponent of numeric literal");
    SkipDigits();
  }
  // The token is a view into the input, not a copy, so it is valid only as long as that text. For
  // -12.50 it is all six characters, and integral is false.
  if (token) *token = in_.substr(start, pos_ - start);
  if (integral) *integral = plain;
  return true;
}

void Scanner::SkipDigits() {
  while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
}

bool Scanner::ReadString(std::string* out) {
  ++pos_;
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[pos_]);
      // Bytes from 0x80 stop the run only when decoding. A check passes over them, which accepts
      // the same strings, since malformed UTF-8 is replaced and is never a fault.
      if (b < 0x20 || b == '"' || b == '\\' || (b >= 0x80 && out)) break;
      ++pos_;
    }
    if (out) out->append(in_.data() + run, pos_ - run);
    if (AtEnd()) return UnexpectedEnd();
    const auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) return BadChar(in_[pos_], "in string literal");
    if (b == '\\') {
      if (!ReadEscape(out)) return false;
      continue;
    }
    // Only reached when decoding: bytes at or above 0x80.
    if (const std::size_t len = text::MultiByteLength(in_, pos_)) {
      out->append(in_.data() + pos_, len);
      pos_ += len;
    } else {
      // Moves on by one byte only, so each byte that starts no valid sequence gets its own
      // replacement and a valid character right after it is kept.
      text::AppendUTF8(*out, text::kReplacement);
      ++pos_;
    }
  }
}

// At the backslash.
bool Scanner::ReadEscape(std::string* out) {
  ++pos_;
  if (AtEnd()) return UnexpectedEnd();
  // Steps past the letter before the switch, so ReadHex4 starts at the first digit.
  const char e = in_[pos_++];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      char32_t cp = 0;
      if (!ReadHex4(&cp)) return false;
      if (out) AppendEscaped(*out, cp);
      return true;
    }
    default:
      return BadChar(e, "in string escape code");
  }
  if (out) out->push_back(plain);
  return true;
}

// After "\u": four hexadecimal digits.
bool Scanner::ReadHex4(char32_t* cp) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (AtEnd()) return UnexpectedEnd();
    const int h = text::HexDigitValue(in_[pos_]);
    if (h < 0) return BadChar(in_[pos_], "in \\u hexadecimal character escape");
    v = v << 4 | static_cast<char32_t>(h);
  }
  *cp = v;
  return true;
}

// A high surrogate joins a directly following low-surrogate escape; any other surrogate stands
// alone and becomes U+FFFD, and whatever follows it is read on its own.
void Scanner::AppendEscaped(std::string& out, char32_t cp) {
  // pos_ is already past the first escape, and six more bytes must be there before any is read. If
  // they do not form a low surrogate, pos_ stays put and ReadString meets them as usual, reporting
  // bad digits itself.
  if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= in_.size() && in_[pos_] == '\\' &&
      in_[pos_ + 1] == 'u') {
    char32_t low = 0;
    bool hex = true;
    for (std::size_t i = 2; i < 6; ++i) {
      const int h = text::HexDigitValue(in_[pos_ + i]);
      if (h < 0) {
        hex = false;
        break;
      }
      low = low << 4 | static_cast<char32_t>(h);
    }
    if (hex && low >= 0xDC00 && low <= 0xDFFF) {
      pos_ += 6;
      text::AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return;
    }
  }
  // AppendUTF8 writes U+FFFD for a surrogate.
  text::AppendUTF8(out, cp);
}


}  // namespace quillery::json::detail

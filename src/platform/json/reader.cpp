#include "platform/json/reader.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <type_traits>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The offending byte as it appears in a fault description, which must stay on one line.
std::string Describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", b);
}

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

// Equal under simple case folding, one code point at a time.
bool FoldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto da = text::DecodeAt(a, i);
    const auto db = text::DecodeAt(b, j);
    if (da.cp != db.cp && u_foldCase(static_cast<UChar32>(da.cp), U_FOLD_CASE_DEFAULT) !=
                              u_foldCase(static_cast<UChar32>(db.cp), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += da.len;
    j += db.len;
  }
  return i == a.size() && j == b.size();
}

// "-"? digits, already checked against the number grammar and free of fraction and exponent.
std::optional<int64_t> ParseInt64(std::string_view token) {
  const bool negative = token.front() == '-';
  if (negative) token.remove_prefix(1);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : token) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Conversion to a signed type is modular, so -2^63 comes out exact.
  return static_cast<int64_t>(negative ? uint64_t{0} - magnitude : magnitude);
}

class Decoder {
 public:
  Decoder(std::string_view in, std::span<const Field> fields) : in_(in), fields_(fields) {}

  Status Run() {
    SkipSpace();
    if (AtEnd()) return Fail(std::string(kUnexpectedEnd));
    const char c = in_[pos_];
    bool ok = false;
    if (c == '{') {
      ok = ReadObject();
    } else if (c == 'n') {
      ok = ReadLiteral("null");
    } else if (SkipValue(0)) {
      return Fail(fmt::format("cannot decode {} into an object", KindName(c)));
    }
    if (!ok) return Fail(std::move(fault_));
    if (kindFault_) return Fail(std::move(*kindFault_));
    return {};
  }

  // The whole input as one list of strings (or null), nothing but blanks after it.
  std::optional<TextList> RunTextList() {
    SkipSpace();
    if (AtEnd()) return std::nullopt;
    TextList list;
    const char c = in_[pos_];
    if (c == 'n') {
      if (!ReadLiteral("null")) return std::nullopt;
    } else if (c != '[' || !ReadList(list, "list", 0) || kindFault_) {
      return std::nullopt;
    }
    SkipSpace();
    if (!AtEnd()) return std::nullopt;
    return list;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Syntax faults end decoding at once; the caller unwinds on false.
  bool SyntaxFault(std::string message) {
    fault_ = std::move(message);
    return false;
  }
  bool UnexpectedEnd() { return SyntaxFault(std::string(kUnexpectedEnd)); }
  bool BadChar(char c, std::string_view context) {
    return SyntaxFault(fmt::format("invalid character {} {}", Describe(c), context));
  }

  // A value of the wrong kind is reported only if the rest of the value turns out well-formed.
  void KindFault(std::string message) {
    if (!kindFault_) kindFault_ = std::move(message);
  }

  // At the top-level '{'.
  bool ReadObject() {
    ++pos_;
    constexpr int depth = 1;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      key_.clear();
      if (!ReadKeyAndColon(&key_)) return false;
      const Field* field = Match(key_);
      if (!(field ? ReadField(*field, depth) : SkipValue(depth))) return false;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = in_[pos_++];
      if (c == '}') return true;
      if (c != ',') return BadChar(c, "after object key:value pair");
    }
  }

  // Exact name first; folding only when no field has the key's exact name.
  const Field* Match(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.name == key) return &f;
    }
    for (const Field& f : fields_) {
      if (FoldEqual(key, f.name)) return &f;
    }
    return nullptr;
  }

  // Reads `"key" :`, leaving the key decoded in *key, or only checked when key is null.
  bool ReadKeyAndColon(std::string* key) {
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

  // The value of a known field, which sits inside `depth` open containers.
  bool ReadField(const Field& field, int depth) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    const char c = in_[pos_];
    if (c == 'n') {
      if (!ReadLiteral("null")) return false;
      std::visit(
          [](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            *target = T{};
          },
          field.target);
      return true;
    }
    if (auto* const* text = std::get_if<std::string*>(&field.target)) {
      if (c == '"') {
        (*text)->clear();
        return ReadString(*text);
      }
      return WrongKind(c, field.name, "string", depth);
    }
    if (auto* const* number = std::get_if<int64_t*>(&field.target)) {
      if (c != '-' && !IsDigit(c)) return WrongKind(c, field.name, "int64", depth);
      std::string_view token;
      bool integral = false;
      if (!ReadNumber(&token, &integral)) return false;
      std::optional<int64_t> value;
      if (integral) value = ParseInt64(token);
      if (value) {
        **number = *value;
      } else {
        constexpr std::size_t kShown = 40;
        KindFault(fmt::format("cannot decode number {}{} into field {} of type int64",
                              token.substr(0, kShown), token.size() > kShown ? "..." : "",
                              field.name));
      }
      return true;
    }
    return ReadList(*std::get<TextList*>(field.target), field.name, depth);
  }

  bool WrongKind(char c, std::string_view name, std::string_view type, int depth) {
    if (StartsValue(c)) {
      KindFault(fmt::format("cannot decode {} into field {} of type {}", KindName(c), name, type));
    }
    return SkipValue(depth);
  }

  bool ReadList(TextList& list, std::string_view name, int depth) {
    const char c = in_[pos_];
    if (c != '[') return WrongKind(c, name, "list of strings", depth);
    if (depth + 1 > kMaxDepth) return SyntaxFault("exceeded max depth");
    ++pos_;
    ++depth;
    list.emplace();
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char e = in_[pos_];
      if (e == '"') {
        if (!ReadString(&list->emplace_back())) return false;
      } else if (e == 'n') {
        if (!ReadLiteral("null")) return false;
        list->emplace_back();
      } else {
        if (StartsValue(e)) {
          KindFault(fmt::format("cannot decode {} into an element of field {} of type string",
                                KindName(e), name));
        }
        if (!SkipValue(depth)) return false;
      }
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char d = in_[pos_++];
      if (d == ']') return true;
      if (d != ',') return BadChar(d, "after array element");
    }
  }

  // Checks one value without keeping it. Nesting is tracked in a bit stack (1 = object) instead of
  // recursion, so depth costs no call stack. `depth` counts the containers already open around it.
  bool SkipValue(int depth) {
    const int base = depth;
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = in_[pos_];
      switch (c) {
        case '{':
        case '[': {
          if (depth >= kMaxDepth) return SyntaxFault("exceeded max depth");
          const bool object = c == '{';
          SetContainer(depth, object);
          ++depth;
          ++pos_;
          SkipSpace();
          if (AtEnd()) return UnexpectedEnd();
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
        ++pos_;
        if (object && !ReadKeyAndColon(nullptr)) return false;
        break;
      }
    }
  }

  void SetContainer(int level, bool object) {
    const auto word = static_cast<std::size_t>(level) / 64;
    const uint64_t bit = uint64_t{1} << (level % 64);
    containers_[word] = object ? containers_[word] | bit : containers_[word] & ~bit;
  }
  bool IsObject(int level) const {
    return (containers_[static_cast<std::size_t>(level) / 64] >> (level % 64)) & 1;
  }

  bool ReadLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEnd();
      if (in_[pos_] != word[i]) {
        return BadChar(in_[pos_], fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    return true;
  }

  // Checks a number against the JSON grammar; gives its text and whether it has neither fraction
  // nor exponent when asked.
  bool ReadNumber(std::string_view* token, bool* integral) {
    const std::size_t start = pos_;
    bool plain = true;
    if (in_[pos_] == '-') ++pos_;
    if (AtEnd()) return UnexpectedEnd();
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
    if (token) *token = in_.substr(start, pos_ - start);
    if (integral) *integral = plain;
    return true;
  }

  void SkipDigits() {
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
  }

  // At the opening quote. Decodes into *out (appending) or, when out is null, only checks the
  // syntax. Decoded text is always valid UTF-8: a byte that begins no valid sequence and a lone
  // surrogate escape each become U+FFFD.
  bool ReadString(std::string* out) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[pos_]);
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
        text::AppendUTF8(*out, text::kReplacement);
        ++pos_;
      }
    }
  }

  // At the backslash.
  bool ReadEscape(std::string* out) {
    ++pos_;
    if (AtEnd()) return UnexpectedEnd();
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
  bool ReadHex4(char32_t* cp) {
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
  void AppendEscaped(std::string& out, char32_t cp) {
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

  std::string_view in_;
  std::size_t pos_ = 0;
  std::span<const Field> fields_;
  std::string fault_;
  std::optional<std::string> kindFault_;
  std::string key_;  // reused for every key of the top-level object
  std::array<uint64_t, (kMaxDepth + 63) / 64> containers_{};
};

}  // namespace

std::optional<TextList> DecodeTextList(std::string_view text) {
  return Decoder(text, {}).RunTextList();
}

Status DecodeObject(std::string_view body, std::span<const Field> fields) {
  return Decoder(body, fields).Run();
}

}  // namespace quillery::json

/*
 * Decodes JSON into three shapes: the caller's typed fields, the member list of a flat object, and
 * a list of strings. Each decoding function makes a Decoder for one input, whose readers move the
 * scanner's single position forward value by value. A syntax fault makes a reader return false and
 * ends the work at once, while a value of the wrong kind is only noted in kindFault_ and reading
 * goes on. The entry methods look at that note after the value has been read whole, so broken
 * syntax inside it is reported first.
 */
#include "platform/json/reader.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <type_traits>

#include "platform/json/scanner.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::json {
namespace {

using detail::IsDigit;
using detail::KindName;
using detail::kUnexpectedEnd;
using detail::StartsValue;

// Equal under simple case folding, one code point at a time.
bool FoldEqual(std::string_view a, std::string_view b) {
  // Each string has its own index because equal characters can differ in length: "k" takes one
  // byte, while the Kelvin sign U+212A, which folds to it, takes three. Both must be used up at
  // the end, or a prefix would match.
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
    // Tests before multiplying, so magnitude never passes the limit. For 9223372036854775808 the
    // last digit is 8 and magnitude 922337203685477580: without a sign (limit - 8) / 10 is
    // 922337203685477579 and the number is refused, with a minus it is 922337203685477580 and the
    // number fits.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Conversion to a signed type is modular, so -2^63 comes out exact.
  return static_cast<int64_t>(negative ? uint64_t{0} - magnitude : magnitude);
}

// The structure on top of the scanner: the top-level object, the fields it fills, their kinds.
class Decoder : private detail::Scanner {
 public:
  // A Decoder serves one run: neither the position nor kindFault_ is reset. It keeps views of the
  // fields, so the caller's array must outlive it.
  Decoder(std::string_view in, std::span<const Field> fields) : Scanner(in), fields_(fields) {}

  Status Run() {
    SkipSpace();
    if (AtEnd()) return Fail(std::string(kUnexpectedEnd));
    const char c = in_[pos_];
    bool ok = false;
    if (c == '{') {
      ok = ReadObject();
    } else if (c == 'n') {
      // A top-level null succeeds and leaves the targets as they were. RunFlat refuses it instead.
      ok = ReadLiteral("null");
    } else if (SkipValue(0)) {
      return Fail(fmt::format("cannot decode {} into an object", KindName(c)));
    }
    // Also reached when SkipValue failed above: ok is still false, so a malformed value is
    // reported by its syntax fault and not by its kind.
    if (!ok) return Fail(fault());
    if (kindFault_) return Fail(std::move(*kindFault_));
    // What follows the value is not looked at here, whereas RunFlat and RunTextList accept only
    // blanks there.
    return {};
  }

  Result<std::vector<FlatMember>> RunFlat() {
    std::vector<FlatMember> out;
    SkipSpace();
    if (AtEnd()) return std::unexpected(Error(std::string(kUnexpectedEnd)));
    if (in_[pos_] != '{') {
      const char c = in_[pos_];
      if (!SkipValue(0)) return std::unexpected(Error(fault()));
      return std::unexpected(Error(fmt::format("cannot decode {} into an object", KindName(c))));
    }
    if (!ReadFlat(out)) return std::unexpected(Error(fault()));
    // Comes before the look at trailing bytes, so {"a":{}} x is reported for the nested object and
    // not for the x.
    if (kindFault_) return std::unexpected(Error(std::move(*kindFault_)));
    SkipSpace();
    if (!AtEnd()) return std::unexpected(Error("invalid character after top-level value"));
    return out;
  }

  // The whole input as one list of strings (or null), nothing but blanks after it.
  std::optional<TextList> RunTextList() {
    SkipSpace();
    if (AtEnd()) return std::nullopt;
    // The result has two levels: an outer nullopt means failure, while an input of null succeeds
    // with a list that holds no value.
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
  // A value of the wrong kind is reported only if the rest of the value turns out well-formed.
  void KindFault(std::string message) {
    // The first fault is kept, so the message names the earliest misplaced value.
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
      // An unknown key's value is skipped but still has to be well-formed. A key that comes twice
      // is read twice into the same target, so the later value replaces the earlier one.
      if (!(field ? ReadField(*field, depth) : SkipValue(depth))) return false;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = in_[pos_++];
      if (c == '}') return true;
      if (c != ',') return BadChar(c, "after object key:value pair");
    }
  }

  // At the top-level '{' of a flat object.
  bool ReadFlat(std::vector<FlatMember>& out) {
    ++pos_;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      FlatMember m;
      if (!ReadKeyAndColon(&m.key)) return false;
      // Each key is compared with those before it: their number is bounded so that a hostile
      // object costs no more than a record's.
      if (out.size() >= kMaxFlatMembers) return SyntaxFault("too many keys");
      // A repeated key does not stop the reading: its member is still stored, and RunFlat refuses
      // the whole object at the end.
      for (const FlatMember& seen : out) {
        if (seen.key == m.key) KindFault(fmt::format("duplicate key {}", m.key));
      }
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = in_[pos_];
      FlatValue& v = m.value;
      if (c == '"') {
        v.kind = FlatValue::Kind::String;
        if (!ReadString(&v.text)) return false;
      } else if (c == '-' || IsDigit(c)) {
        v.kind = FlatValue::Kind::Number;
        std::string_view token;
        if (!ReadNumber(&token, nullptr)) return false;
        // The number stays the text it was written as, so no digits are lost to a conversion.
        v.text = token;
      } else if (c == 'n') {
        // Sets neither kind nor text: a null member is a FlatValue left at its defaults.
        if (!ReadLiteral("null")) return false;
      } else if (c == 't' || c == 'f') {
        v.kind = FlatValue::Kind::Bool;
        v.text = c == 't' ? "true" : "false";
        // The first letter alone chose the word; this checks the rest of it.
        if (!ReadLiteral(v.text)) return false;
      } else if (c == '[') {
        v.kind = FlatValue::Kind::NumberList;
        if (!ReadNumbers(v.numbers, m.key)) return false;
      } else {
        // A character that starts no value gets no kind fault, as SkipValue then reports the
        // syntax.
        if (StartsValue(c)) KindFault(fmt::format("cannot decode {} into field {}", KindName(c), m.key));
        if (!SkipValue(1)) return false;
      }
      out.push_back(std::move(m));
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char d = in_[pos_++];
      if (d == '}') return true;
      if (d != ',') return BadChar(d, "after object key:value pair");
    }
  }

  // At a '[' inside the top-level object.
  bool ReadNumbers(std::vector<std::string>& numbers, std::string_view name) {
    ++pos_;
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
      if (e == '-' || IsDigit(e)) {
        std::string_view token;
        if (!ReadNumber(&token, nullptr)) return false;
        numbers.emplace_back(token);
      } else {
        // A null lands here too, so [1, null] is refused, while ReadList takes null elements.
        if (StartsValue(e)) {
          KindFault(fmt::format("cannot decode {} into an element of field {} of type number",
                                KindName(e), name));
        }
        if (!SkipValue(2)) return false;
      }
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char d = in_[pos_++];
      if (d == ']') return true;
      if (d != ',') return BadChar(d, "after array element");
    }
  }

  // Exact name first; folding only when no field has the key's exact name.
  const Field* Match(std::string_view key) const {
    // With fields "name" and "Name", the key "Name" must reach the second, though folding would
    // stop at the first.
    for (const Field& f : fields_) {
      if (f.name == key) return &f;
    }
    for (const Field& f : fields_) {
      if (FoldEqual(key, f.name)) return &f;
    }
    return nullptr;
  }

  // The value of a known field, which sits inside `depth` open containers.
  bool ReadField(const Field& field, int depth) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    const char c = in_[pos_];
    if (c == 'n') {
      if (!ReadLiteral("null")) return false;
      // Null resets the target to an empty string, zero or a list without a value; a key that is
      // absent leaves it untouched.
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
      // A fraction or exponent rules the number out even when its value is whole, as in 1.0 or
      // 1e3. That and a number out of range both end in the kind fault below.
      if (integral) value = ParseInt64(token);
      if (value) {
        **number = *value;
      } else {
        // Caps how much of the input a message repeats: a number of 41 characters shows its first
        // 40 and "...".
        constexpr std::size_t kShown = 40;
        KindFault(fmt::format("cannot decode number {}{} into field {} of type int64",
                              token.substr(0, kShown), token.size() > kShown ? "..." : "",
                              field.name));
      }
      return true;
    }
    // Relies on the branches above having taken the other target types: std::get throws for a type
    // without a branch of its own.
    return ReadList(*std::get<TextList*>(field.target), field.name, depth);
  }

  // Returns true when the unwanted value is well-formed, so the caller reads on and can still meet
  // a syntax fault.
  bool WrongKind(char c, std::string_view name, std::string_view type, int depth) {
    if (StartsValue(c)) {
      KindFault(fmt::format("cannot decode {} into field {} of type {}", KindName(c), name, type));
    }
    return SkipValue(depth);
  }

  bool ReadList(TextList& list, std::string_view name, int depth) {
    const char c = in_[pos_];
    if (c != '[') return WrongKind(c, name, "list of strings", depth);
    // This method consumes the bracket itself, so it must check the nesting itself. Called with
    // depth 1 for a field, its elements sit at depth 2.
    if (depth + 1 > kMaxDepth) return SyntaxFault("exceeded max depth");
    ++pos_;
    ++depth;
    // Done before the first element, so [] gives an empty list, distinct from null, and the items
    // of an earlier duplicate key are dropped.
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
        // A null element keeps its place as a default element, so later ones do not shift.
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

  std::span<const Field> fields_;
  std::optional<std::string> kindFault_;
  std::string key_;  // reused for every key of the top-level object
};

}  // namespace

std::optional<TextList> DecodeTextList(std::string_view text) {
  return Decoder(text, {}).RunTextList();
}

Result<std::vector<FlatMember>> DecodeFlatObject(std::string_view text) {
  return Decoder(text, {}).RunFlat();
}

// Targets are written while reading, so after a failure those met before the fault already hold
// new values.
Status DecodeObject(std::string_view body, std::span<const Field> fields) {
  return Decoder(body, fields).Run();
}

}  // namespace quillery::json

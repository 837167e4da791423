#pragma once
// Request-body decoder: reads the first JSON value of a body into a fixed set of named fields.
//
// Only the first value is read; whatever follows it is never looked at, so a body may carry
// trailing text. Keys match their field exactly, else by simple case folding (USER_ID fills
// "user_id"); the last key in the document that fills a field wins. Unknown keys are skipped but
// their values must be well-formed. null leaves a field empty: "" for text, 0 for an integer, an
// absent list. Inside a list, a null element reads as "".
//
// Skipped values are walked without recursion, so nesting costs no stack; it is bounded at
// kMaxDepth containers (the top-level object included) to keep a hostile body's cost flat.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"

namespace quillery::json {

using TextList = std::optional<std::vector<std::string>>;  // nullopt = absent

struct Field {
  std::string_view name;                                   // e.g. "user_id"
  std::variant<std::string*, int64_t*, TextList*> target;  // where the value goes
};

// Deepest nesting of objects and arrays accepted, the top-level object counting as one.
inline constexpr int kMaxDepth = 10000;

// Decodes the first JSON value of `body` (leading white space skipped) into `fields`, which the
// caller has set empty. A top-level null succeeds and leaves them untouched. On a fault the error
// holds a one-line description and the fields' contents are unspecified.
Status DecodeObject(std::string_view body, std::span<const Field> fields);

// Reads `text` whole as one JSON array of strings and nulls, or the literal null; blanks may
// surround it and nothing else may follow. nullopt on any fault; null gives an absent list, a null
// element "". Text is decoded as in DecodeObject.
std::optional<TextList> DecodeTextList(std::string_view text);

// One member's value of a flat object (DecodeFlatObject).
struct FlatValue {
  enum class Kind { Null, String, Number, Bool, NumberList };
  Kind kind = Kind::Null;
  std::string text;                  // String: decoded; Number: its token; Bool: true or false
  std::vector<std::string> numbers;  // NumberList: each element's token
};
struct FlatMember {
  std::string key;
  FlatValue value;
};

// Reads `text` whole as one JSON object whose values are strings, numbers, booleans, null or
// arrays of numbers, in document order; blanks may surround it and nothing else may follow. Keys
// are exact: a key given twice, a nested object or an array holding anything but numbers is a
// fault, for a record read this way must mean exactly one thing.
// Past kMaxFlatMembers keys it is a fault too.
inline constexpr std::size_t kMaxFlatMembers = 256;
Result<std::vector<FlatMember>> DecodeFlatObject(std::string_view text);

}  // namespace quillery::json

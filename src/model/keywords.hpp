#pragma once
// The text form of a keyword list in the `keywords` column: "[]" or a compact JSON array.

#include <string>
#include <string_view>

#include "model/records.hpp"

namespace quillery::model {

// "[]" for an absent or empty list, otherwise a compact array of strings escaped as in answers.
std::string KeywordsJSON(const Keywords& keywords);
std::string KeywordsJSON(const MemoryEntry& m);

// The list stored in a `keywords` column. Never fails: "" and "[]" give an absent list, as does
// anything that is not a JSON array of strings and nulls (nothing but blanks may surround it);
// JSON null gives an absent list, an array with only blanks inside a present empty one, and each
// null element an empty string. Escapes are decoded; lone surrogate escapes and bytes that are not
// valid UTF-8 become U+FFFD.
Keywords ParseKeywords(std::string_view raw);

}  // namespace quillery::model

// ParseKeywords, the reader of the stored keyword column. Checks that every keyword is valid
// UTF-8 and that KeywordsJSON's text of a list reads back to the same list.

#include "fuzz_target.hpp"
#include "model/keywords.hpp"
#include "platform/text/utf8.hpp"

QUILLERY_FUZZ_TARGET(keywords) {
  const quillery::model::Keywords parsed = quillery::model::ParseKeywords(input);
  if (!parsed) return;
  for (const std::string& k : *parsed) FUZZ_CHECK(quillery::text::IsValid(k));

  const std::string text = quillery::model::KeywordsJSON(parsed);
  FUZZ_CHECK(quillery::text::IsValid(text));
  const quillery::model::Keywords again = quillery::model::ParseKeywords(text);
  if (parsed->empty()) {
    FUZZ_CHECK(text == "[]" && !again);  // an empty list is stored as "[]", read as absent
  } else {
    FUZZ_CHECK(again == parsed);
    FUZZ_CHECK(quillery::model::KeywordsJSON(again) == text);
  }
}

/*
 * Pins how a keyword list moves between memory and its stored JSON text, and how priorities are
 * labelled. ParseKeywords reads text into an optional list, where absent and present-but-empty are
 * different results; KeywordsJSON writes the list back. The two are inverse only for non-empty
 * lists, which is why the round trip has its own test.
 */
#include "model/keywords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::model {
namespace {

using List = std::vector<std::string>;

// The priority type holds integers outside the four levels, down to INT64_MIN, so the label lookup
// must accept negative and large values as well.
TEST(PriorityString, NamesTheFourLevelsAndNothingElse) {
  const std::vector<std::pair<MemoryPriority, std::string_view>> cases = {
      {MemoryTemp, "临时"},
      {MemoryNormal, "普通"},
      {MemoryImportant, "重要"},
      {MemoryCore, "核心"},
      {4, "未知"},
      {10, "未知"},
      {-1, "未知"},
      {INT64_MIN, "未知"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(String(p), want) << p;
}

TEST(ParseKeywords, ReadsStoredText) {
  struct Case {
    std::string raw;
    Keywords want;
  };
  // Only the exact bytes "[]" read as absent; a blank between the brackets makes it a present
  // empty list. A null element becomes an empty string, while null as the whole text gives no
  // list.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"[]", std::nullopt},  // the stored form of an empty list reads back absent
      {"[ ]", List{}},
      {" \t\r\n[\n]\n", List{}},
      {"null", std::nullopt},
      {" null ", std::nullopt},
      {R"(["a"])", List{"a"}},
      {R"(["a","a"])", List{"a", "a"}},
      {R"([""])", List{""}},
      {R"(["a]","[b"])", List{"a]", "[b"}},
      {"[\"a\x7f\"]", List{"a\x7f"}},
      {R"( [ "a" , null ] )", List{"a", ""}},
      {R"([null])", List{""}},
      {R"(["咖啡","早晨"])", List{"咖啡", "早晨"}},
      {R"(["a\u003cb","q\"\\\/\b\f\n\r\t"])", List{"a<b", "q\"\\/\b\f\n\r\t"}},
      {R"(["\u00e9\u4E2D"])", List{"\u00e9\u4e2d"}},
      {R"(["\ud83d\ude00"])", List{"\U0001F600"}},
      // Unpaired surrogate escapes become U+FFFD; the escape after one is read on its own.
      {R"(["\ud83d"])", List{"\uFFFD"}},
      {R"(["\ude00\ud83d"])", List{"\uFFFD\uFFFD"}},
      {R"(["\ud83dx"])", List{"\uFFFDx"}},
      {R"(["\ud83d\u0041"])", List{"\uFFFDA"}},
      {R"(["\ud83d\ud83d\ude00"])", List{"\uFFFD\U0001F600"}},
      {"[\"a\xFF\xE4\xB8\"]", List{"a\uFFFD\uFFFD\uFFFD"}},
      {"[\"\xED\xA0\x80\"]", List{"\uFFFD\uFFFD\uFFFD"}},
      // Everything else is unreadable and gives an absent list.
      {"[1,2]", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {"not json", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {R"(["a"]])", std::nullopt},
      {R"(["a",])", std::nullopt},
      {R"([,"a"])", std::nullopt},
      {R"(["a" "b"])", std::nullopt},
      {R"(["a")", std::nullopt},
      {R"(["a)", std::nullopt},
      {R"(["a""b"])", std::nullopt},
      {R"(["a"],)", std::nullopt},
      {R"([],["a"])", std::nullopt},
      {R"([["a"]])", std::nullopt},
      {R"([true])", std::nullopt},
      {R"(["\x"])", std::nullopt},
      {R"(["\u12"])", std::nullopt},
      {R"(["\u12g4"])", std::nullopt},
      {"[\"tab\there\"]", std::nullopt},  // raw control character inside a string
      {"[nul]", std::nullopt},
      {"nullx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseKeywords(c.raw), c.want) << c.raw;
}

// Both overloads must write the same text. "<" is written as an escape, Chinese text stays as it
// is, and an invalid byte is stored as the replacement character's escape.
TEST(KeywordsJSON, StoredText) {
  const std::vector<std::pair<Keywords, std::string>> cases = {
      {std::nullopt, "[]"},
      {List{}, "[]"},
      {List{"a<b"}, R"(["a\u003cb"])"},
      {List{"x", "x", "咖啡"}, R"(["x","x","咖啡"])"},
      {List{"", "q\"\n\xFF"}, R"(["","q\"\n\ufffd"])"},
  };
  for (const auto& [k, want] : cases) {
    EXPECT_EQ(KeywordsJSON(k), want);
    MemoryEntry m;
    m.Keywords = k;
    EXPECT_EQ(KeywordsJSON(m), want);
  }
}

TEST(KeywordsJSON, NonEmptyListsSurviveTheRoundTrip) {
  const std::vector<List> lists = {
      {"a"},
      {"a", "a", ""},
      {"咖啡", "morning habit", "<&>", "\u2028", std::string("\0\x1f", 2)},
  };
  // An empty list cannot join these: it is written as "[]", which reads back absent.
  for (const auto& l : lists) EXPECT_EQ(ParseKeywords(KeywordsJSON(l)), Keywords(l));
}

}  // namespace
}  // namespace quillery::model

/*
 * Checks the UTF-8 helpers by comparing their results with hand-written tables or with a second
 * way of getting the same answer. Decode's tables fix how malformed bytes turn into replacements,
 * and the ToValid test then builds on Decode and AppendUTF8 as its reference. Contains is held
 * against std::string::find, on chosen and on random strings. The tests share no state, so they
 * can run in any order.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillery::text {
namespace {

constexpr char32_t R = kReplacement;

struct DecodeCase {
  const char* name;
  // Built from a plain literal, the string would end at its first NUL, so the NUL case passes an
  // explicit length of 3.
  std::string in;
  std::u32string want;
};

TEST(Utf8Decode, OneReplacementPerByteThatBeginsNoSequence) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x80b" would
  // be read as one escape, not as the byte 80 and the letter b.
  const std::vector<DecodeCase> cases = {
      {"ascii", "ab", U"ab"},
      {"two three four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"\u00E9\u4E2D\U0001F600"},
      {"boundaries", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       U"\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
      {"stray continuation",
       "a\x80"
       "b",
       {U'a', R, U'b'}},
      {"bad leads", "\xC0\xC1\xF5\xFF", {R, R, R, R}},
      {"overlong two-byte slash", "\xC0\xAF", {R, R}},
      {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four-byte", "\xF0\x80\x80\xAF", {R, R, R, R}},
      {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
      {"last before surrogates", "\xED\x9F\xBF", U"\uD7FF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      // Each byte of a cut sequence stands alone: the lead and the continuation both.
      {"truncated at end", "a\xE4\xB8", {U'a', R, R}},
      {"truncated before ascii",
       "\xE4\xB8"
       "a",
       {R, R, U'a'}},
      {"lead then valid", "\xE4\xE4\xB8\xAD", {R, U'\u4E2D'}},
      {"nul is a character", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.in), c.want) << c.name;
    // The overload that fills a vector must give the same code points as the one that returns a
    // string; it starts from an empty vector here.
    std::vector<char32_t> v;
    Decode(c.in, v);
    EXPECT_EQ(std::u32string(v.begin(), v.end()), c.want) << c.name;
    // This shortcut holds only while no case contains a correctly encoded U+FFFD: EF BF BD is
    // valid, yet decodes to R.
    EXPECT_EQ(IsValid(c.in), c.want.find(R) == std::u32string::npos) << c.name;
  }
}

TEST(Utf8Decode, ToValidMatchesDecodeThenEncode) {
  // The last input is U+FFFD itself, already valid, so it must come through unchanged rather than
  // be replaced byte by byte.
  const std::vector<std::string> inputs = {
      "", "plain", "\xFF", "a\xE4\xB8", "\xED\xA0\x80x", "\xE4\xB8\xAD\xE6\x96\x87", "\xEF\xBF\xBD",
  };
  for (const auto& in : inputs) {
    std::string want;
    for (char32_t cp : Decode(in)) AppendUTF8(want, cp);
    EXPECT_EQ(ToValid(in), want) << in;
    EXPECT_TRUE(IsValid(ToValid(in)));
  }
}

TEST(Utf8Encode, SurrogatesAndOutOfRangeBecomeReplacement) {
  std::string out;
  // All four calls append to one string, so the expected bytes also show that earlier output is
  // kept.
  AppendUTF8(out, 0xD800);
  AppendUTF8(out, 0x110000);
  AppendUTF8(out, 0x7F);
  AppendUTF8(out, 0x10FFFF);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD\x7F\xF4\x8F\xBF\xBF");
}

TEST(ToLowerSimple, MapsEachCodePointAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Tea AND Coffee", "tea and coffee"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ -> äöü
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα, no final-sigma rule
      // İ (U+0130) has the simple lower-case i; the full mapping would add U+0307.
      {"\xC4\xB0", "i"},
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // full-width A -> full-width a
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case: unchanged
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital long I
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLowerSimple(in), want) << in;
}

TEST(Contains, FindsWhatAPlainSearchFindsInLinearTime) {
  struct Case {
    std::string hay, needle;
  };
  const std::string longA(100000, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", ""},
      {"", "a"},
      {"ab", "abc"},
      {"xxabcabcabdxx", "abcabd"},
      {"咖啡和茶", "和茶"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaaaab"},
      {"abababababababababababababababac", "abababababababababac"},
      {"abababababababababababababababab", "abababababababababac"},
      // Made to be slow for a plain search: each of a hundred thousand places matches all but
      // the last of twenty thousand characters.
      {longA, std::string(20000, 'a') + "b"},
      {longA + "b", std::string(20000, 'a') + "b"},
  };
  for (const Case& c : cases) {
    // An empty needle counts as found, even in an empty text, since find returns 0 for it.
    EXPECT_EQ(Contains(c.hay, c.needle), c.hay.find(c.needle) != std::string::npos)
        << c.hay.substr(0, 40) << " / " << c.needle.substr(0, 40);
  }
  // The fixed seed repeats the same strings on every run with the same library, so a failure can
  // be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::string hay, needle;
    // Two letters alone make long partial matches frequent. The needle may be empty or longer than
    // the text.
    for (int n = std::uniform_int_distribution<int>(0, 60)(rng); n > 0; --n) hay += "ab"[rng() % 2];
    for (int n = std::uniform_int_distribution<int>(0, 30)(rng); n > 0; --n) {
      needle += "ab"[rng() % 2];
    }
    ASSERT_EQ(Contains(hay, needle), hay.find(needle) != std::string::npos)
        << hay << " / " << needle;
  }
}

TEST(CodePointCount, CountsCharactersEachInvalidByteAsOne) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("一二三"), 3u);
  EXPECT_EQ(CodePointCount("\xF0\x9F\x98\x80x"), 2u);
  // FF counts as one, and the cut sequence E4 B8 as two, which gives 3.
  EXPECT_EQ(CodePointCount("\xFF\xE4\xB8"), 3u);
}

}  // namespace
}  // namespace quillery::text

/*
 * Checks the similarity of two memories against a slow reference built from maps and sets.
 * Contents are compared by the bigrams of their decoded characters, and keyword lists can decide
 * the score before the contents are looked at. Fixed examples check the reference along with the
 * real code, and random inputs then compare it with the other ways to the same answer: profiles,
 * filled tables, numbered keywords and cached bigrams. Scores are compared exactly, without a
 * tolerance, because each is a single division of the same whole counts.
 */
#include "model/similarity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/text/utf8.hpp"

namespace quillery::model {
namespace {

using List = std::vector<std::string>;

MemoryEntry Memory(std::string content, Keywords keywords = std::nullopt) {
  MemoryEntry m;
  m.Content = std::move(content);
  m.Keywords = std::move(keywords);
  return m;
}

// The measure computed the plain way, from bigram count tables, to check the packed and merged
// computation against.
double ReferenceJaccard(const std::string& a, const std::string& b) {
  // Must come before the bigram count: "中" against itself has no bigrams and would otherwise score
  // 0 instead of 1.
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  auto counts = [](const std::string& s) {
    // Bigrams are pairs of code points, not bytes. Invalid bytes decode to replacement characters,
    // so texts with different bytes can still have equal counts.
    const std::u32string cps = text::Decode(s);
    std::map<std::pair<char32_t, char32_t>, long> c;
    // Writing i + 1 on the left matters: for an empty text, size() - 1 would wrap round to a huge
    // unsigned number.
    for (std::size_t i = 0; i + 1 < cps.size(); ++i) ++c[{cps[i], cps[i + 1]}];
    return c;
  };
  const auto ca = counts(a), cb = counts(b);
  // The shared part sums the smaller count of each bigram and the union sums the larger. "banana"
  // has ba 1, an 2, na 2 and "bandana" has ba 1, an 2, nd 1, da 1, na 1, which gives 4 shared over
  // 7.
  long inter = 0, uni = 0;
  for (const auto& [g, n] : ca)
    if (auto it = cb.find(g); it != cb.end()) inter += std::min(n, it->second);
  auto all = ca;
  // A bigram found only in the second text is inserted with count 0 first, so the maximum is
  // simply its own count.
  for (const auto& [g, n] : cb) all[g] = std::max(all[g], n);
  for (const auto& [g, n] : all) uni += n;
  // Two different texts of one character have no bigrams at all; this avoids dividing zero by
  // zero.
  if (uni == 0) return 0.0;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

double ReferenceScore(const MemoryEntry& r, const MemoryEntry& o) {
  if (r.Content == o.Content) return 1.0;
  // The keyword rule needs entries on both sides; an absent list and a present empty one both
  // leave the decision to the content.
  if (r.Keywords && o.Keywords && !r.Keywords->empty() && !o.Keywords->empty()) {
    // Repeats collapse in the receiver but count in the argument, so the score depends on which
    // side is which. Receiver {a, b} with argument {a, a} gives 2/2; the other way round only one
    // of two is found, 1/2.
    const std::set<std::string> set(r.Keywords->begin(), r.Keywords->end());
    long count = 0;
    for (const auto& k : *o.Keywords) count += set.count(k);
    // The divisor uses full list lengths, repeats included. Each argument entry adds at most one
    // to the count, so the score cannot exceed 1.
    const double score = static_cast<double>(count) /
                         static_cast<double>(std::max(r.Keywords->size(), o.Keywords->size()));
    // Strictly above: 3/5 equals 0.6 and falls through. A score that falls through is discarded,
    // not combined with the content score.
    if (score > 0.6) return score;
  }
  return ReferenceJaccard(r.Content, o.Content);
}

TEST(JaccardSimilarity, WorkedExamplesAndEdges) {
  struct Case {
    const char* name;
    std::string a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {"banana bandana", "banana", "bandana", 4.0 / 7},
      {"chinese 5 and 4 sharing first three", "我喜欢咖啡", "我喜欢茶", 2.0 / 5},
      {"case matters", "Tea", "tea", 1.0 / 3},
      {"same bytes", "same", "same", 1.0},
      {"both empty", "", "", 1.0},
      {"one empty", "", "abc", 0.0},
      {"single characters", "a", "b", 0.0},
      {"same single character", "中", "中", 1.0},
      {"single against longer containing it", "a", "abc", 0.0},
      {"rotation has equal counts", "abca", "bcab", 1.0},
      {"repeats counted", "aaaa", "aa", 1.0 / 3},
      {"blanks and punctuation count", "a b", "a,b", 0.0},
      {"different invalid bytes decode alike", "\xFF\xFE", "\x80\x81", 1.0},
      {"encoded surrogate is three replacements", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1.0},
      {"cut sequence", "x\xE4\xB8", "x\xEF\xBF\xBD\xEF\xBF\xBD", 1.0},
      {"mixed scripts", "I like 咖啡", "I like 茶", 6.0 / 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jaccardSimilarity(c.a, c.b), c.want) << c.name;
    // Content similarity is symmetric, unlike the keyword rule, so each pair is tried both ways.
    EXPECT_EQ(jaccardSimilarity(c.b, c.a), c.want) << c.name << " (reversed)";
    EXPECT_EQ(ReferenceJaccard(c.a, c.b), c.want) << c.name << " (reference)";
  }
}

TEST(SimilarityScore, KeywordRuleAndFallThrough) {
  struct Case {
    const char* name;
    MemoryEntry r, o;
    double want;
  };
  // Content pairs are chosen so that the deciding rule shows in the result: "banana" against
  // "bandana" gives 4/7, a value no keyword case here produces, and unrelated contents give 0.
  const std::vector<Case> cases = {
      {"stored three, new two: 2/3 wins over content",
       Memory("我每天早上喝咖啡", List{"coffee", "morning", "habit"}),
       Memory("完全不同的内容", List{"coffee", "habit"}), 2.0 / 3},
      {"no repeats, other order", Memory("x1", List{"a", "b"}), Memory("y2", List{"a", "b", "c"}),
       2.0 / 3},
      {"3/5 is not above 0.6: content decides", Memory("banana", List{"a", "b", "c", "d", "e"}),
       Memory("bandana", List{"a", "b", "c", "x", "y"}), 4.0 / 7},
      {"repeats in the argument counted", Memory("banana", List{"a", "b"}),
       Memory("bandana", List{"a", "a"}), 1.0},
      {"repeats in the receiver collapse: 1/2 falls through", Memory("banana", List{"a", "a"}),
       Memory("bandana", List{"a", "b"}), 4.0 / 7},
      {"equal contents win whatever the keywords", Memory("same", List{"a"}),
       Memory("same", List{"b"}), 1.0},
      {"two empty contents", Memory(""), Memory(""), 1.0},
      {"empty against text without keywords", Memory(""), Memory("abc"), 0.0},
      {"letter case in keywords matters", Memory("Tea", List{"Coffee"}),
       Memory("tea", List{"coffee"}), 1.0 / 3},
      {"width in keywords matters", Memory("ab", List{"ＡＩ"}), Memory("ac", List{"AI"}), 0.0},
      {"only one side has keywords", Memory("banana", List{"a"}), Memory("bandana"), 4.0 / 7},
      {"present empty list counts as none", Memory("banana", List{}), Memory("bandana", List{"a"}),
       4.0 / 7},
      {"a low keyword score is dropped, not kept as a floor", Memory("ab", List{"k", "x"}),
       Memory("cd", List{"k", "y"}), 0.0},
      {"keyword score capped by the longer list", Memory("p", List{"a"}),
       Memory("q", List{"a", "a", "a"}), 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.SimilarityScore(c.o), c.want) << c.name;
    EXPECT_EQ(ReferenceScore(c.r, c.o), c.want) << c.name << " (reference)";
    EXPECT_EQ(
        SimilarityScore(c.r, MakeBigramProfile(c.r.Content), c.o, MakeBigramProfile(c.o.Content)),
        c.want)
        << c.name << " (profiles)";
  }
}

TEST(SimilarityScore, LongKeywordListsUseTheSameRule) {
  List r, o;
  for (int i = 0; i < 60; ++i) r.push_back("k" + std::to_string(i));
  // Entries 0 to 39 match and the last twenty become k140 to k159, which the receiver lacks. With
  // the extra k1 that is 41 matches over 61 entries, about 0.67, so keywords decide.
  for (int i = 0; i < 60; ++i) o.push_back("k" + std::to_string(i < 40 ? i : 100 + i));
  o.push_back("k1");  // a repeat in the argument counts again
  const MemoryEntry a = Memory("x", r), b = Memory("y", o);
  EXPECT_EQ(a.SimilarityScore(b), 41.0 / 61);
  EXPECT_EQ(ReferenceScore(a, b), 41.0 / 61);
}

// Texts from a small alphabet so that bigrams repeat and overlap, with invalid bytes mixed in.
std::string RandomText(std::mt19937& rng) {
  // The cut and invalid pieces can land next to any other piece, so decoding has to recover in the
  // middle of a text as well as at its end.
  static const std::vector<std::string> pieces = {
      "a", "b", "n", " ", "A", "咖", "啡", "茶", "我", "\xFF", "\xE4\xB8", "\xF0\x9F\x98\x80",
  };
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

Keywords RandomKeywords(std::mt19937& rng) {
  static const List words = {"coffee", "Coffee", "tea", "早晨", "habit"};
  // -1 stands for an absent list and 0 for a present empty one, so both forms occur.
  std::uniform_int_distribution<int> len(-1, 6);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  const int n = len(rng);
  if (n < 0) return std::nullopt;
  List l;
  for (int i = 0; i < n; ++i) l.push_back(words[pick(rng)]);
  return l;
}

TEST(SimilarityScore, AllPathsAgreeWithTheReferenceOnRandomInputs) {
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    const MemoryEntry r = Memory(RandomText(rng), RandomKeywords(rng));
    // Every tenth pair shares its content to exercise the equal-bytes rule; another tenth differs
    // by a short tail, so that scores land near every threshold.
    std::string other = i % 10 == 0   ? r.Content
                        : i % 10 == 1 ? r.Content + RandomText(rng).substr(0, 6)
                                      : RandomText(rng);
    const MemoryEntry o = Memory(std::move(other), RandomKeywords(rng));
    const BigramProfile pr = MakeBigramProfile(r.Content), po = MakeBigramProfile(o.Content);

    const double j = ReferenceJaccard(r.Content, o.Content);
    // An assertion that ends the test at the first mismatch, printing both texts, keeps thousands
    // of pairs from flooding the output.
    ASSERT_EQ(jaccardSimilarity(r.Content, o.Content), j) << r.Content << " | " << o.Content;
    ASSERT_EQ(jaccardSimilarity(o.Content, r.Content), j);
    ASSERT_EQ(jaccardFromProfiles(r.Content, pr, o.Content, po), j);

    const double s = ReferenceScore(r, o);
    ASSERT_EQ(r.SimilarityScore(o), s) << r.Content << " | " << o.Content;
    ASSERT_EQ(SimilarityScore(r, pr, o, po), s);
    // The early-stopping check, with either side counted in the table, at fixed thresholds and
    // at the score itself.
    std::vector<std::uint64_t> br, bo;
    // The function appends, so each text needs its own vector that starts empty.
    AppendContentBigrams(r.Content, br);
    AppendContentBigrams(o.Content, bo);
    BigramTable tr, to;
    tr.fill(br);
    to.fill(bo);
    // Using the score itself as the threshold checks that reaching it exactly counts. A score of 0
    // is replaced by 1.0, so a threshold of zero is not tried.
    for (const double t : {0.25, 0.5, 0.75, 1.0, s > 0 ? s : 1.0}) {
      ASSERT_EQ(SimilarityReaches(r, o, tr, bo, t), s >= t)
          << t << ": " << r.Content << " | " << o.Content;
      // Only the bigram sides are swapped. The memories keep their places, because the keyword
      // rule depends on which one is the receiver.
      ASSERT_EQ(SimilarityReaches(r, o, to, br, t), s >= t)
          << t << ": " << r.Content << " | " << o.Content;
    }
    ASSERT_GE(s, 0.0);
    ASSERT_LE(s, 1.0);
  }
}

TEST(JaccardSimilarity, LongTextsBetweenShortOnes) {
  // Long texts grow this thread's scratch space past what it keeps; the scores around them must
  // not notice.
  std::mt19937 rng(3);
  std::string longA, longB;
  for (int i = 0; i < 1200; ++i) longA += RandomText(rng);
  for (int i = 0; i < 1000; ++i) longB += RandomText(rng);
  // The same short pair is scored before and after the long texts, so anything they left behind
  // would change the second result.
  EXPECT_EQ(jaccardSimilarity("banana", "bandana"), 4.0 / 7);
  EXPECT_EQ(jaccardSimilarity(longA, longB), ReferenceJaccard(longA, longB));
  EXPECT_EQ(jaccardSimilarity(longB, longA + "x"), ReferenceJaccard(longB, longA + "x"));
  EXPECT_EQ(jaccardSimilarity("banana", "bandana"), 4.0 / 7);
  EXPECT_EQ(jaccardSimilarity(longA, "banana"), ReferenceJaccard(longA, "banana"));
}

TEST(SimilarityScore, NumberedKeywordsAndBudgetedBigramsScoreAsTheTextsDo) {
  // Many memories against each other, as recall and consolidation score them: keyword lists
  // numbered once, bigrams kept only within a budget small enough that most are decoded again.
  std::mt19937 rng(7);
  std::vector<MemoryEntry> mems;
  for (int i = 0; i < 40; ++i) {
    // Every eighth memory after the first copies its predecessor's content, which brings the
    // equal-content rule into play.
    mems.push_back(
        Memory(i % 8 == 0 && i > 0 ? mems[i - 1].Content : RandomText(rng), RandomKeywords(rng)));
  }
  KeywordSets sets(mems);
  std::vector<std::string_view> contents;
  // These views point into the memories' own strings, so neither the vector nor any content may
  // change while the cache is in use. Only keywords are altered below.
  for (const MemoryEntry& m : mems) contents.push_back(m.Content);
  BigramCache cache(contents, 60);
  BigramTable table;
  // The second pass meets a cache that has already been used and keyword lists that have changed,
  // and must still agree with the reference.
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < mems.size(); ++r) {
      std::vector<std::uint64_t> expected;
      AppendContentBigrams(mems[r].Content, expected);
      ASSERT_EQ(cache.get(r, 0), expected) << r;
      // One table per receiver serves the whole inner loop. It has to be refilled when r changes,
      // or the others would be compared with the previous text.
      table.fill(cache.get(r, 0));
      for (std::size_t o = 0; o < mems.size(); ++o) {
        if (o == r) continue;
        const double score = ReferenceScore(mems[r], mems[o]);
        for (const double t : {0.5, 0.75, score > 0 ? score : 1.0}) {
          ASSERT_EQ(SimilarityReaches(mems[r], r, mems[o], o, sets, table, cache.get(o, 1), t),
                    score >= t)
              << pass << ": " << r << " vs " << o << " at " << t;
        }
      }
    }
    // Keyword lists change (consolidation unites them); renumbered, they score anew.
    for (std::size_t i = 0; i < mems.size(); i += 3) {
      mems[i].Keywords = RandomKeywords(rng);
      // Scoring takes keywords by position through these sets, so a changed list has to be
      // registered under the same index before the next pass.
      sets.update(i, mems[i].Keywords);
    }
  }
}

TEST(BigramTable, IntersectionIsTheSumOfTheSmallerCounts) {
  std::mt19937 rng(11);
  BigramTable table;
  for (int i = 0; i < 500; ++i) {
    const std::string a = RandomText(rng), b = RandomText(rng);
    std::vector<std::uint64_t> ba, bb;
    AppendContentBigrams(a, ba);
    AppendContentBigrams(b, bb);
    table.fill(ba);
    // Asking twice shows that a query does not use up the counts, so one filled table can be
    // matched against many texts.
    const std::size_t inter = table.intersection(bb);
    ASSERT_EQ(table.intersection(bb), inter) << "the table must be left as filled";
    // In these cases the score comes from the texts and not from their bigrams, so the formula
    // below does not apply.
    if (a.empty() || b.empty() || a == b) continue;
    const double j =
        ba.size() + bb.size() - inter == 0
            ? 0.0
            : static_cast<double>(inter) / static_cast<double>(ba.size() + bb.size() - inter);
    ASSERT_EQ(j, ReferenceJaccard(a, b)) << a << " | " << b;
  }
}

}  // namespace
}  // namespace quillery::model

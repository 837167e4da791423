// The domain rules every layer shares: defaults, the merge on intake, near-duplicates and orders.

#include "model/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillery::model {
namespace {

using List = std::vector<std::string>;

MemoryEntry Memory(std::string content, Keywords keywords = std::nullopt) {
  MemoryEntry m;
  m.Content = std::move(content);
  m.Keywords = std::move(keywords);
  return m;
}

MemoryEntry Ranked(std::string id, MemoryPriority priority, int64_t importance,
                   int64_t createdMicros = 0) {
  MemoryEntry m;
  m.ID = std::move(id);
  m.Priority = priority;
  m.Importance = importance;
  m.CreatedAt.utcMicros = createdMicros;
  return m;
}

List Sorted(const Keywords& k) {
  List out = k.value_or(List{});
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Defaults, IntakeFillsBlanksAndClampsPriorityAndTheInsertThenChangesNothing) {
  struct Case {
    const char* name;
    MemoryPriority priority;
    int64_t importance;
    std::string category, source;
    MemoryPriority wantPriority;
    int64_t wantImportance;
    std::string wantCategory, wantSource;
  };
  const Case cases[] = {
      {"priority -5 becomes 1", -5, 4, "habit", "chat", 1, 4, "habit", "chat"},
      {"priority 0 stays", 0, 4, "habit", "chat", 0, 4, "habit", "chat"},
      {"priority 10 stays", 10, 4, "habit", "chat", 10, 4, "habit", "chat"},
      {"priority 11 becomes 10", 11, 4, "habit", "chat", 10, 4, "habit", "chat"},
      {"importance 0 becomes 5", 2, 0, "habit", "chat", 2, 5, "habit", "chat"},
      {"importance -3 becomes 5", 2, -3, "habit", "chat", 2, 5, "habit", "chat"},
      {"importance 99 stays", 2, 99, "habit", "chat", 2, 99, "habit", "chat"},
      {"empty category and source", 2, 4, "", "", 2, 4, "knowledge", "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEntry m = Memory("tea after lunch", List{"tea"});
    m.Summary = "tea";
    m.SessionID = "s";
    m.Priority = c.priority;
    m.Importance = c.importance;
    m.Category = c.category;
    m.Source = c.source;
    MemoryEntry want = m;
    want.Priority = c.wantPriority;
    want.Importance = c.wantImportance;
    want.Category = c.wantCategory;
    want.Source = c.wantSource;

    ApplyIntakeDefaults(m);
    EXPECT_EQ(m, want);
    ApplyInsertDefaults(m);
    EXPECT_EQ(m, want) << "the insert's defaults apply only to records that skipped intake";
  }
}

TEST(Defaults, TheInsertAloneGivesItsOwnSourceAndTurnsOnlyAZeroImportanceIntoFive) {
  struct Case {
    int64_t importance, wantImportance;
    std::string source, wantSource;
  };
  const Case cases[] = {
      {0, 5, "", "conversation"},
      {-3, -3, "", "conversation"},
      {7, 7, "chat", "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.importance);
    MemoryEntry m = Memory("x");
    m.Importance = c.importance;
    m.Source = c.source;
    ApplyInsertDefaults(m);
    EXPECT_EQ(m.Importance, c.wantImportance);
    EXPECT_EQ(m.Source, c.wantSource);
    EXPECT_EQ(m.Category, "") << "the insert gives no category";
  }
}

TEST(Defaults, AThinkingLogWithoutUserBelongsToTheAdministratorAndItsToolCallsAreAnEmptyList) {
  ThinkingLog byService;
  ApplyThinkingUserDefault(byService);
  EXPECT_EQ(byService.UserID, "admin_admin");
  EXPECT_EQ(byService.ToolCalls, "") << "the service gives only the user";

  ThinkingLog byStore;
  ApplyThinkingInsertDefaults(byStore);
  EXPECT_EQ(byStore.UserID, "admin_admin");
  EXPECT_EQ(byStore.ToolCalls, "[]");

  ThinkingLog named;
  named.UserID = "alice";
  named.ToolCalls = "[{}]";
  ApplyThinkingInsertDefaults(named);
  EXPECT_EQ(named.UserID, "alice");
  EXPECT_EQ(named.ToolCalls, "[{}]");
}

TEST(MergeOnIntake, NewContentAndSummaryTogetherWhenMoreImportantOrLongerAndTheRestAsStored) {
  struct Case {
    const char* name;
    int64_t storedImportance, newImportance;
    std::string storedContent, newContent;
    bool takesNew;
  };
  const Case cases[] = {
      {"equal importance and byte length keep the stored", 5, 5, "abcd", "wxyz", false},
      {"more important new memory", 5, 6, "abcd", "wxy", true},
      {"lower importance but longer in bytes", 7, 3, "abcd", "abcde", true},
      {"longer in characters but not in bytes", 5, 5, "早上好", "abcdefgh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEntry stored = Memory(c.storedContent, List{"a", "b"});
    stored.ID = "id-1";
    stored.UserID = "u";
    stored.Summary = "stored summary";
    stored.Category = "habit";
    stored.SessionID = "s1";
    stored.Priority = 3;
    stored.Importance = c.storedImportance;
    stored.Source = "manual";
    stored.CreatedAt.utcMicros = 42;
    MemoryEntry incoming = Memory(c.newContent, List{"b", "c"});
    incoming.UserID = "u";
    incoming.Category = "other";
    incoming.SessionID = "s2";
    incoming.Priority = 1;
    incoming.Importance = c.newImportance;
    incoming.Source = "conversation";

    MemoryEntry want = stored;
    if (c.takesNew) {
      want.Content = c.newContent;
      want.Summary = "";  // replaced together, even by an empty summary
    }
    want.Importance = std::max(c.storedImportance, c.newImportance);
    want.Source = "merged";
    MemoryEntry merged = MergeOnIntake(stored, incoming);
    EXPECT_EQ(Sorted(merged.Keywords), (List{"a", "b", "c"}));
    merged.Keywords = want.Keywords;
    EXPECT_EQ(merged, want);
  }

  MemoryEntry low = Memory("same");
  low.Priority = 1;
  MemoryEntry high = Memory("same");
  high.Priority = 4;
  EXPECT_EQ(MergeOnIntake(low, high).Priority, 4);
  EXPECT_EQ(MergeOnIntake(high, low).Priority, 4);
  MemoryEntry none = MergeOnIntake(Memory("x"), Memory("y"));
  ASSERT_TRUE(none.Keywords.has_value()) << "neither had keywords: a present empty list";
  EXPECT_TRUE(none.Keywords->empty());
}

TEST(NearDuplicate, TheThresholdIsInclusive) {
  // Keyword scores above 0.6 decide on their own; the contents share nothing.
  EXPECT_TRUE(IsNearDuplicate(Memory("aaaa", List{"a", "b", "c", "d"})
                                  .SimilarityScore(Memory("zzzz", List{"a", "b", "c", "x"}))));
  EXPECT_FALSE(
      IsNearDuplicate(Memory("aaaa", List{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"})
                          .SimilarityScore(Memory(
                              "zzzz", List{"a", "b", "c", "d", "e", "f", "g", "x", "y", "z"}))));
}

TEST(NearDuplicate, TheFirstStoredMemoryInOrderWinsEvenOverALaterExactCopy) {
  const MemoryEntry incoming =
      Memory("drinks green tea every morning", List{"tea", "morning", "green"});
  const std::vector<MemoryEntry> stored = {
      Memory("the deployment runs on Fridays"),
      Memory("coffee", List{"tea", "morning", "green", "cup"}),  // 3/4 of the keywords
      Memory("drinks green tea every morning"),
  };
  EXPECT_EQ(FirstNearDuplicate(stored, incoming), std::optional<size_t>(1));
  EXPECT_EQ(FirstNearDuplicate(std::span(stored).subspan(2), incoming), std::optional<size_t>(0));
  EXPECT_EQ(FirstNearDuplicate(std::span(stored).first(1), incoming), std::nullopt);
  EXPECT_EQ(FirstNearDuplicate({}, incoming), std::nullopt);
}

// The search decodes and counts once and stops early; it must find exactly what scoring each
// stored memory in turn finds. Contents from a small alphabet, so that many pairs are close.
TEST(NearDuplicate, FindsWhatScoringEachStoredMemoryFinds) {
  std::mt19937 rng(7);
  const List pieces = {"喝茶", "tea", " ", "每天", "morning", "早上", "a", "。"};
  const List words = {"tea", "茶", "morning", "cup"};
  auto randomMemory = [&] {
    std::string content;
    for (int n = std::uniform_int_distribution<int>(1, 8)(rng); n > 0; --n) {
      content += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    List keywords;
    for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) {
      keywords.push_back(words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)]);
    }
    return Memory(content, keywords);
  };
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<MemoryEntry> stored;
    for (int n = 0; n < 6; ++n) stored.push_back(randomMemory());
    const MemoryEntry incoming = randomMemory();
    std::optional<size_t> want;
    for (size_t i = 0; i < stored.size() && !want; ++i) {
      if (stored[i].SimilarityScore(incoming) >= 0.75) want = i;
    }
    ASSERT_EQ(FirstNearDuplicate(stored, incoming), want) << "round " << round;
    found += want.has_value();
  }
  EXPECT_GT(found, 30) << "the data should hold near-duplicates";
  EXPECT_LT(found, 270) << "and memories that are not";
}

TEST(Orders, ListingByPriorityImportanceAndAgeRankingByImportanceThenPriority) {
  struct Case {
    MemoryEntry a, b;
    bool listedBefore, ranksAbove;
  };
  const Case cases[] = {
      {Ranked("higher priority", 2, 1), Ranked("b", 1, 9), true, false},
      {Ranked("higher importance", 1, 6), Ranked("b", 1, 5), true, true},
      {Ranked("newer", 1, 5, 200), Ranked("older", 1, 5, 100), true, false},
      {Ranked("older", 1, 5, 100), Ranked("newer", 1, 5, 200), false, false},
      {Ranked("more important, lower priority", 0, 7), Ranked("b", 3, 6), false, true},
      {Ranked("higher priority at equal importance", 2, 5), Ranked("b", 1, 5), true, true},
      {Ranked("equal", 1, 5, 100), Ranked("b", 1, 5, 100), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.ID);
    EXPECT_EQ(ListedBefore(c.a, c.b), c.listedBefore);
    EXPECT_EQ(RanksAbove(c.a, c.b), c.ranksAbove);
  }
}

TEST(Listings, ALimitOfZeroOrLessTakesTheDefaultAndEveryListingStartsAtPriorityZero) {
  EXPECT_EQ(LimitOr(0, kListLimit), 50);
  EXPECT_EQ(LimitOr(-1, kRecallLimit), 10);
  EXPECT_EQ(LimitOr(7, kListLimit), 7);
  MemoryQuery q = UserListing("u", kDuplicateWindow);
  EXPECT_EQ(q.UserID, "u");
  EXPECT_EQ(q.Priority, 0);
  EXPECT_EQ(q.Limit, 100);
  EXPECT_EQ(q.Category, "");
  EXPECT_EQ(q.MinImportance, 0);
  EXPECT_EQ(q.Offset, 0);
}

}  // namespace
}  // namespace quillery::model

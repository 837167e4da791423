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

// Priority comes before importance in the arguments. The creation time defaults to 0, so entries
// made without one tie on age.
MemoryEntry Ranked(std::string id, MemoryPriority priority, int64_t importance,
                   int64_t createdMicros = 0) {
  return {.ID = std::move(id),
          .Priority = priority,
          .Importance = importance,
          .CreatedAt = {.utcMicros = createdMicros}};
}

// Puts keywords in a fixed order, so a test can compare a merged list without depending on the
// order in which the merge unites them. An absent list becomes an empty one.
List Sorted(const Keywords& k) {
  List out = k.value_or(List{});
  std::sort(out.begin(), out.end());
  return out;
}

// Which value each default gives is tested with the service; here, what holds after intake
// whatever the client sent, and that the insert's own defaults then never apply.
TEST(Defaults, AfterIntakeEveryFieldIsInRangeAndTheInsertChangesNothing) {
  // The values lie on both sides of each limit: -1 and 11 are just outside the priority range 0 to
  // 10, and -3 and 0 are importances that intake has to replace.
  for (MemoryPriority priority : {-5, -1, 0, 1, 10, 11, 1000}) {
    for (int64_t importance : {-3, 0, 1, 99}) {
      for (std::string text : {"", "x"}) {
        SCOPED_TRACE(::testing::Message() << priority << " " << importance << " '" << text << "'");
        MemoryEntry m{.Content = "c",
                      .Summary = text,
                      .Category = text,
                      .Priority = priority,
                      .Importance = importance,
                      .SessionID = text,
                      .Source = text};
        ApplyIntakeDefaults(m);
        EXPECT_GE(m.Priority, 0);
        EXPECT_LE(m.Priority, 10);
        EXPECT_GT(m.Importance, 0);
        EXPECT_FALSE(m.Category.empty());
        EXPECT_FALSE(m.Source.empty());
        // Summary and session have no default: an empty one stays empty, unlike category and
        // source.
        EXPECT_EQ(m.Summary, text);
        EXPECT_EQ(m.SessionID, text);
        // Comparing the whole entry before and after shows that the insert finds nothing left to
        // fill in once intake has run.
        const MemoryEntry afterIntake = m;
        ApplyInsertDefaults(m);
        EXPECT_EQ(m, afterIntake);
      }
    }
  }
}

// Covers entries that reach the insert without intake. The two steps differ: intake makes every
// importance here positive, while the insert replaces only zero, so -3 stays -3.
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
    MemoryEntry m{.Content = "x", .Importance = c.importance, .Source = c.source};
    ApplyInsertDefaults(m);
    EXPECT_EQ(m.Importance, c.wantImportance);
    EXPECT_EQ(m.Source, c.wantSource);
    EXPECT_EQ(m.Category, "") << "the insert gives no category";
  }
}

// The default comes in two stages. The service step fills in only the user; the store step fills
// in both user and tool calls, so a log that skips the service still gets a user. Values already
// set are kept by the store step.
TEST(Defaults, AThinkingLogWithoutUserBelongsToTheAdministratorAndItsToolCallsAreAnEmptyList) {
  ThinkingLog byService;
  ApplyThinkingUserDefault(byService);
  EXPECT_EQ(byService.UserID, "admin_admin");
  EXPECT_EQ(byService.ToolCalls, "") << "the service gives only the user";

  ThinkingLog byStore;
  ApplyThinkingInsertDefaults(byStore);
  EXPECT_EQ(byStore.UserID, "admin_admin");
  EXPECT_EQ(byStore.ToolCalls, "[]");

  ThinkingLog named{.UserID = "alice", .ToolCalls = "[{}]"};
  ApplyThinkingInsertDefaults(named);
  EXPECT_EQ(named.UserID, "alice");
  EXPECT_EQ(named.ToolCalls, "[{}]");
}

// The merge treats fields in three ways. Content and summary move as a pair, importance and
// priority take the larger value, and keywords are united. Identity, category, session and
// creation time stay as stored, and the source becomes "merged".
TEST(MergeOnIntake, NewContentAndSummaryTogetherWhenMoreImportantOrLongerAndTheRestAsStored) {
  struct Case {
    const char* name;
    int64_t storedImportance, newImportance;
    std::string storedContent, newContent;
    bool takesNew;
  };
  // Either condition is enough: importance 3 against 7 still replaces the text when it has 5 bytes
  // against 4. Length is counted in UTF-8 bytes, so the three characters of "早上好" are 9 bytes and
  // hold out against 8 ASCII letters. Equality on both counts keeps the stored text.
  const Case cases[] = {
      {"equal importance and byte length keep the stored", 5, 5, "abcd", "wxyz", false},
      {"more important new memory", 5, 6, "abcd", "wxy", true},
      {"lower importance but longer in bytes", 7, 3, "abcd", "abcde", true},
      {"longer in characters but not in bytes", 5, 5, "早上好", "abcdefgh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryEntry stored{.ID = "id-1",
                             .UserID = "u",
                             .Content = c.storedContent,
                             .Summary = "stored summary",
                             .Category = "habit",
                             .Priority = 3,
                             .Importance = c.storedImportance,
                             .Keywords = List{"a", "b"},
                             .SessionID = "s1",
                             .Source = "manual",
                             .CreatedAt = {.utcMicros = 42}};
    const MemoryEntry incoming{.UserID = "u",
                               .Content = c.newContent,
                               .Category = "other",
                               .Priority = 1,
                               .Importance = c.newImportance,
                               .Keywords = List{"b", "c"},
                               .SessionID = "s2",
                               .Source = "conversation"};

    // Starting from the stored entry makes the final comparison cover every field that must not
    // move. Priority stays 3 because the incoming one is only 1.
    MemoryEntry want = stored;
    if (c.takesNew) {
      want.Content = c.newContent;
      want.Summary = "";  // replaced together, even by an empty summary
    }
    // The larger importance wins whichever text was taken: in the third case the text comes from
    // the memory of importance 3 and the result still has 7.
    want.Importance = std::max(c.storedImportance, c.newImportance);
    want.Source = "merged";
    MemoryEntry merged = MergeOnIntake(stored, incoming);
    EXPECT_EQ(Sorted(merged.Keywords), (List{"a", "b", "c"}));
    // The union was checked without regard to order just above; copying it over lets the
    // comparison below cover all the remaining fields.
    merged.Keywords = want.Keywords;
    EXPECT_EQ(merged, want);
  }

  const MemoryEntry low{.Content = "same", .Priority = 1};
  const MemoryEntry high{.Content = "same", .Priority = 4};
  // Both argument orders are tried, so that taking the priority of one fixed side would fail.
  EXPECT_EQ(MergeOnIntake(low, high).Priority, 4);
  EXPECT_EQ(MergeOnIntake(high, low).Priority, 4);
  MemoryEntry none = MergeOnIntake({.Content = "x"}, {.Content = "y"});
  ASSERT_TRUE(none.Keywords.has_value()) << "neither had keywords: a present empty list";
  EXPECT_TRUE(none.Keywords->empty());
}

TEST(NearDuplicate, TheThresholdIsInclusive) {
  // Keyword scores above 0.6 decide on their own; the contents share nothing.
  const MemoryEntry fourKeywords{.Content = "aaaa", .Keywords = List{"a", "b", "c", "d"}};
  // Three shared keywords over the longer list of four give 3/4, which a double holds exactly, so
  // this pair sits right on the threshold.
  const MemoryEntry threeOfThem{.Content = "zzzz", .Keywords = List{"a", "b", "c", "x"}};
  EXPECT_TRUE(IsNearDuplicate(fourKeywords.SimilarityScore(threeOfThem)));  // 0.75
  const MemoryEntry tenKeywords{.Content = "aaaa",
                                .Keywords = List{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}};
  const MemoryEntry sevenOfThem{.Content = "zzzz",
                                .Keywords = List{"a", "b", "c", "d", "e", "f", "g", "x", "y", "z"}};
  // 7/10 is above 0.6, so the keyword score is final, yet it stays below 0.75.
  EXPECT_FALSE(IsNearDuplicate(tenKeywords.SimilarityScore(sevenOfThem)));  // 0.7
}

// The search returns the first position that reaches the threshold, not the best score. Position 1
// scores 3/4 by keywords and is chosen although position 2 has equal content and would score 1.0.
TEST(NearDuplicate, TheFirstStoredMemoryInOrderWinsEvenOverALaterExactCopy) {
  const MemoryEntry incoming{.Content = "drinks green tea every morning",
                             .Keywords = List{"tea", "morning", "green"}};
  const std::vector<MemoryEntry> stored = {
      {.Content = "the deployment runs on Fridays"},
      {.Content = "coffee", .Keywords = List{"tea", "morning", "green", "cup"}},  // 3/4 of them
      {.Content = "drinks green tea every morning"},
  };
  EXPECT_EQ(FirstNearDuplicate(stored, incoming), std::optional<size_t>(1));
  // The result counts from the start of the span passed in, not of the vector behind it: the exact
  // copy at position 2 is reported as 0. A caller that passes a part of a list must add the offset
  // itself.
  EXPECT_EQ(FirstNearDuplicate(std::span(stored).subspan(2), incoming), std::optional<size_t>(0));
  EXPECT_EQ(FirstNearDuplicate(std::span(stored).first(1), incoming), std::nullopt);
  EXPECT_EQ(FirstNearDuplicate({}, incoming), std::nullopt);
}

// The search decodes and counts once and stops early; it must find exactly what scoring each
// stored memory in turn finds. Contents from a small alphabet, so that many pairs are close.
TEST(NearDuplicate, FindsWhatScoringEachStoredMemoryFinds) {
  // A fixed seed keeps the random sequence the same from run to run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  const List pieces = {"喝茶", "tea", " ", "每天", "morning", "早上", "a", "。"};
  const List words = {"tea", "茶", "morning", "cup"};
  // Content has at least one piece, so it is never empty. The keyword list is always present but
  // may be empty or hold repeats, which reaches both the keyword rule and the fall back to
  // content.
  auto randomMemory = [&] {
    std::string content;
    for (int n = std::uniform_int_distribution<int>(1, 8)(rng); n > 0; --n) {
      content += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    List keywords;
    for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) {
      keywords.push_back(words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)]);
    }
    return MemoryEntry{.Content = content, .Keywords = keywords};
  };
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<MemoryEntry> stored;
    for (int n = 0; n < 6; ++n) stored.push_back(randomMemory());
    const MemoryEntry incoming = randomMemory();
    std::optional<size_t> want;
    for (size_t i = 0; i < stored.size() && !want; ++i) {
      // The stored memory must be the receiver. Repeated keywords count only on the argument's
      // side, so swapping the two could change the score and with it the expected position.
      if (stored[i].SimilarityScore(incoming) >= 0.75) want = i;
    }
    ASSERT_EQ(FirstNearDuplicate(stored, incoming), want) << "round " << round;
    found += want.has_value();
  }
  // Agreement would prove little if nearly every round ended the same way; these bounds require
  // both outcomes to occur often among the 300 rounds.
  EXPECT_GT(found, 30) << "the data should hold near-duplicates";
  EXPECT_LT(found, 270) << "and memories that are not";
}

// Two separate orders. Listing goes by priority, then importance, then newest first; ranking goes
// by importance, then priority, and ignores age. Both are strict: equal entries give false, as
// standard sorting requires of a comparator.
TEST(Orders, ListingByPriorityImportanceAndAgeRankingByImportanceThenPriority) {
  struct Case {
    MemoryEntry a, b;
    bool listedBefore, ranksAbove;
  };
  // Importance 7 with priority 0 against importance 6 with priority 3 splits the orders: it is
  // listed later but ranks above.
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

}  // namespace
}  // namespace quillery::model

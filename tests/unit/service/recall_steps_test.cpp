// The pure steps of recall: dropping near-duplicates and the exchange sort by importance.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/memory_service.hpp"

namespace quillery::service {
namespace {

using model::MemoryEntry;
using Ids = std::vector<std::string>;

MemoryEntry Mem(std::string id, std::string content, int64_t importance, int64_t priority,
                model::Keywords keywords = std::nullopt) {
  MemoryEntry m;
  m.ID = std::move(id);
  m.Content = std::move(content);
  m.Importance = importance;
  m.Priority = priority;
  m.Keywords = std::move(keywords);
  return m;
}

Ids IdsOf(const std::vector<MemoryEntry>& entries) {
  Ids ids;
  for (const MemoryEntry& m : entries) ids.push_back(m.ID);
  return ids;
}

struct PairCase {
  const char* name;
  int64_t firstImportance, firstPriority;
  int64_t secondImportance, secondPriority;
  const char* survivor;
};

// Two memories with the same content, in list order "first", "second".
TEST(Deduplicate, OfTwoSimilarMemoriesTheMoreImportantThenHigherPriorityThenEarlierSurvives) {
  const PairCase cases[] = {
      {"importance 7 before 5", 7, 1, 5, 1, "first"},
      {"importance 5 before 7", 5, 1, 7, 1, "second"},
      {"importance beats priority", 7, 0, 5, 3, "first"},
      {"equal importance, priority 2 before 1", 5, 2, 5, 1, "first"},
      {"equal importance, priority 1 before 2", 5, 1, 5, 2, "second"},
      {"both equal", 5, 1, 5, 1, "first"},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoryEntry> in = {
        Mem("first", "用户每天早上喝咖啡", c.firstImportance, c.firstPriority),
        Mem("second", "用户每天早上喝咖啡", c.secondImportance, c.secondPriority),
    };
    EXPECT_EQ(IdsOf(deduplicate(in)), Ids{c.survivor});
  }
}

TEST(Deduplicate, KeepsDissimilarMemoriesInTheirOrder) {
  std::vector<MemoryEntry> in = {
      Mem("a", "likes green tea in the afternoon", 3, 0),
      Mem("b", "works as a structural engineer", 9, 2),
      Mem("c", "has a cat called Pixel", 1, 1),
  };
  EXPECT_EQ(IdsOf(deduplicate(in)), (Ids{"a", "b", "c"}));
}

TEST(Deduplicate, ListsShorterThanTwoComeBackUnchanged) {
  EXPECT_TRUE(deduplicate({}).empty());
  std::vector<MemoryEntry> one = {Mem("only", "x", 0, 0)};
  EXPECT_EQ(deduplicate(one), one);
}

// Keyword lists sharing 3 of 4 score exactly 0.75, which counts as similar: a~b and b~c, while a
// and c share only 2 of 4 and have unrelated contents.
TEST(Deduplicate, ADroppedMemoryTakesPartInNoFurtherComparison) {
  using List = std::vector<std::string>;
  auto a = Mem("a", "first text about mountains", 9, 0, List{"k1", "k2", "k3", "k4"});
  auto b = Mem("b", "second text about rivers", 5, 0, List{"k1", "k2", "k3", "k5"});
  auto c = Mem("c", "third text about deserts", 1, 0, List{"k1", "k2", "k5", "k6"});
  ASSERT_EQ(a.SimilarityScore(b), 0.75);
  ASSERT_EQ(b.SimilarityScore(c), 0.75);
  ASSERT_LT(a.SimilarityScore(c), 0.75);

  // a drops b; b, already dropped, must not go on to drop c.
  EXPECT_EQ(IdsOf(deduplicate({a, b, c})), (Ids{"a", "c"}));

  // The other way round each later one wins and takes the earlier one out.
  a.Importance = 1;
  c.Importance = 9;
  EXPECT_EQ(IdsOf(deduplicate({a, b, c})), (Ids{"c"}));
}

// The earlier entry is the receiver of the score: its keywords form the set, the later one's are
// counted with repeats.
TEST(Deduplicate, ScoresTheEarlierEntryAgainstTheLaterOne) {
  using List = std::vector<std::string>;
  auto set = Mem("set", "alpha beta gamma delta", 5, 0, List{"a", "b"});
  auto repeats = Mem("repeats", "one two three four five", 5, 0, List{"a", "a"});
  EXPECT_EQ(IdsOf(deduplicate({set, repeats})), Ids{"set"});               // 2/2: similar
  EXPECT_EQ(IdsOf(deduplicate({repeats, set})), (Ids{"repeats", "set"}));  // 1/2: content decides
}

struct SortCase {
  const char* name;
  std::vector<MemoryEntry> in;
  Ids want;
};

TEST(SortByImportance, OrdersByImportanceThenPriorityAndLeavesTiesWhereTheExchangeSortPutsThem) {
  const SortCase cases[] = {
      {"empty", {}, {}},
      {"one", {Mem("a", "", 1, 1)}, {"a"}},
      {"ties end reversed around the larger one",
       {Mem("A", "", 5, 1), Mem("B", "", 5, 1), Mem("C", "", 7, 1)},
       {"C", "B", "A"}},
      {"importance first, priority second",
       {Mem("a", "", 3, 9), Mem("b", "", 5, 0), Mem("c", "", 5, 2), Mem("d", "", 9, 0)},
       {"d", "c", "b", "a"}},
      {"already ordered ties keep their order",
       {Mem("A", "", 5, 1), Mem("B", "", 5, 1), Mem("C", "", 4, 1)},
       {"A", "B", "C"}},
      {"negative values",
       {Mem("a", "", -1, 0), Mem("b", "", 0, -2), Mem("c", "", 0, 0)},
       {"c", "b", "a"}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoryEntry> entries = c.in;
    sortByImportance(entries);
    EXPECT_EQ(IdsOf(entries), c.want);
  }
}

}  // namespace
}  // namespace quillery::service

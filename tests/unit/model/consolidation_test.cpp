// Consolidation's plan without a database: which pairs merge, who survives and as what, and what a
// failed write leaves in the pass.

#include "model/consolidation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model/similarity.hpp"

namespace quillery::model {
namespace {

using List = std::vector<std::string>;

MemoryEntry Mem(std::string id, std::string content, MemoryPriority priority, int64_t importance,
                Keywords keywords = std::nullopt) {
  MemoryEntry m;
  m.ID = std::move(id);
  m.Content = std::move(content);
  m.Priority = priority;
  m.Importance = importance;
  m.Keywords = std::move(keywords);
  return m;
}

ConsolidationPlan PlanOf(std::vector<MemoryEntry> listed) {
  List contents;
  for (const MemoryEntry& m : listed) contents.push_back(m.Content);
  return ConsolidationPlan(std::move(listed), PairScores(contents));
}

// Drives the plan as the store does, each write succeeding unless `fails` names the merge (by its
// position among the merges proposed); gives each proposal as "kept<-discarded".
List Drive(ConsolidationPlan& plan, const std::vector<int>& fails = {}) {
  List proposals;
  while (auto merge = plan.Next()) {
    proposals.push_back(merge->kept.ID + "<-" + merge->discarded.ID);
    const int n = static_cast<int>(proposals.size()) - 1;
    if (std::find(fails.begin(), fails.end(), n) != fails.end()) {
      plan.Failed();
    } else {
      plan.Merged();
    }
  }
  return proposals;
}

const MemoryEntry* Find(const ConsolidationPlan& plan, const std::string& id) {
  for (const MemoryEntry& m : plan.memories()) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

constexpr const char* kSame = "Meeting with the design team on Monday";

TEST(ConsolidationPlan, TheEarlierSurvivesOnlyWhenAtLeastAsImportantAndAtLeastAsHighInPriority) {
  struct Case {
    const char* name;
    MemoryPriority firstPriority;
    int64_t firstImportance;
    MemoryPriority secondPriority;
    int64_t secondImportance;
    const char* proposal;
    int64_t keptImportance;
  };
  const Case cases[] = {
      {"equal rank", 1, 5, 1, 5, "first<-second", 6},
      {"the later more important despite lower priority", 2, 5, 1, 7, "second<-first", 8},
      {"the earlier more important", 1, 7, 1, 5, "first<-second", 8},
      {"kept at ten stays ten", 1, 10, 1, 3, "first<-second", 10},
      {"kept above ten stays", 1, 12, 1, 3, "first<-second", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolidationPlan plan = PlanOf({
        Mem("first", kSame, c.firstPriority, c.firstImportance, List{"a"}),
        Mem("second", std::string(kSame) + ".", c.secondPriority, c.secondImportance, List{"b"}),
    });
    EXPECT_EQ(Drive(plan), List{c.proposal});
    EXPECT_EQ(plan.merged(), 1);
    const std::string keptID = std::string(c.proposal).substr(0, std::string(c.proposal).find('<'));
    const MemoryEntry* kept = Find(plan, keptID);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Importance, c.keptImportance);
    EXPECT_EQ(kept->Source, "consolidated");
    List keywords = kept->Keywords.value_or(List{});
    std::sort(keywords.begin(), keywords.end());
    EXPECT_EQ(keywords, (List{"a", "b"}));
    EXPECT_EQ(plan.memories().size(), 2u);
    EXPECT_EQ(Find(plan, keptID == "first" ? "second" : "first"), nullptr)
        << "the discarded memory leaves the pass";
  }
}

TEST(ConsolidationPlan, AMergedAwayScanningMemoryEndsItsScanAndTheSurvivorGoesOn) {
  // A loses to B (more important); A's scan ends before it meets C, and B then absorbs C.
  ConsolidationPlan plan = PlanOf({
      Mem("A", kSame, 1, 5),
      Mem("B", kSame, 1, 7),
      Mem("C", kSame, 1, 6),
  });
  EXPECT_EQ(Drive(plan), (List{"B<-A", "B<-C"}));
  EXPECT_EQ(plan.merged(), 2);
  ASSERT_NE(Find(plan, "B"), nullptr);
  EXPECT_EQ(Find(plan, "B")->Importance, 9);
}

TEST(ConsolidationPlan, KeywordsGainedInAMergeCountInTheComparisonsAfterIt) {
  // C shares no content with A, and only half of A's first keywords; once A has absorbed B's
  // keywords, C's match all of them.
  ConsolidationPlan plan = PlanOf({
      Mem("A", "green tea every morning", 1, 5, List{"a", "b"}),
      Mem("B", "green tea every morning", 1, 5, List{"c", "d"}),
      Mem("C", "the deployment runs on Fridays", 1, 5, List{"a", "b", "c", "d"}),
  });
  EXPECT_EQ(Drive(plan), (List{"A<-B", "A<-C"}));
}

TEST(ConsolidationPlan, AFailedWriteKeepsTheDiscardedInThePassAndTheEnrichmentInForce) {
  struct Case {
    const char* name;
    std::vector<int> fails;
    List proposals;
    int64_t merged;
    int64_t importanceOfA;
  };
  const Case cases[] = {
      {"all written", {}, {"A<-B", "A<-C"}, 2, 7},
      // B stays, A keeps the raise it got for B and is raised again for C.
      {"first fails", {0}, {"A<-B", "A<-C"}, 1, 7},
      // Both stay: B's own scan then meets C.
      {"both fail", {0, 1}, {"A<-B", "A<-C", "B<-C"}, 1, 7},
      {"every write fails", {0, 1, 2}, {"A<-B", "A<-C", "B<-C"}, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolidationPlan plan = PlanOf({
        Mem("A", kSame, 1, 5),
        Mem("B", kSame, 1, 5),
        Mem("C", kSame, 1, 5),
    });
    EXPECT_EQ(Drive(plan, c.fails), c.proposals);
    EXPECT_EQ(plan.merged(), c.merged);
    ASSERT_NE(Find(plan, "A"), nullptr);
    EXPECT_EQ(Find(plan, "A")->Importance, c.importanceOfA);
  }
}

// The store found one memory of the pair written (or deleted) since the listing and changed
// neither. The changed memory leaves the pass; its partner stays as listed, without the enrichment
// of the merge that did not happen, and goes on. A merge that lands gives the survivor's copy the
// update time the database gave it, which its next merge is written against.
TEST(ConsolidationPlan, AStaleMergeDropsTheChangedMemoryAndUndoesItsPartnersEnrichment) {
  using Changed = ConsolidationPlan::Changed;
  struct Case {
    const char* name;
    int64_t importanceOfB;  // 5: A keeps B; 7: B keeps A
    Changed changed;
    List proposals;
    std::string out;  // the memory that left the pass
    int64_t importanceOfA, importanceOfB2;
  };
  const Case cases[] = {
      {"kept first, kept changed", 5, Changed::Kept, {"A<-B", "B<-C"}, "A", 5, 6},
      {"kept first, discarded changed", 5, Changed::Discarded, {"A<-B", "A<-C"}, "B", 6, 5},
      {"kept second, kept changed", 7, Changed::Kept, {"B<-A", "A<-C"}, "B", 6, 7},
      {"kept second, discarded changed", 7, Changed::Discarded, {"B<-A", "B<-C"}, "A", 5, 8},
  };
  const Instant written{.utcMicros = 1'700'000'000'000'000, .offsetSeconds = 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolidationPlan plan = PlanOf({
        Mem("A", kSame, 1, 5, List{"a"}),
        Mem("B", kSame, 1, c.importanceOfB, List{"b"}),
        Mem("C", kSame, 1, 5, List{"c"}),
    });
    List proposals;
    while (auto merge = plan.Next()) {
      proposals.push_back(merge->kept.ID + "<-" + merge->discarded.ID);
      if (proposals.size() == 1) {
        plan.Stale(c.changed);
      } else {
        plan.Merged(written);
      }
    }
    EXPECT_EQ(proposals, c.proposals);
    EXPECT_EQ(plan.merged(), 1);
    EXPECT_EQ(Find(plan, "C"), nullptr);
    const MemoryEntry* a = Find(plan, "A");
    const MemoryEntry* b = Find(plan, "B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Importance, c.importanceOfA);
    EXPECT_EQ(b->Importance, c.importanceOfB2);
    // The memory that left kept its listed state; the survivor of the later merge holds C's keyword
    // and the new update time, nothing of the merge that did not happen.
    const MemoryEntry* out = c.out == "A" ? a : b;
    const MemoryEntry* survivor = c.out == "A" ? b : a;
    EXPECT_EQ(out->Keywords, (List{c.out == "A" ? "a" : "b"}));
    EXPECT_TRUE(out->UpdatedAt.isZero());
    List keywords = survivor->Keywords.value_or(List{});
    std::sort(keywords.begin(), keywords.end());
    EXPECT_EQ(keywords, (List{c.out == "A" ? "b" : "a", "c"}));
    EXPECT_EQ(survivor->UpdatedAt, written);
  }
}

// The merge that did not happen gave its survivor the other's keywords for a moment; the keyword
// measure of the later pairs is the survivor's as listed again. Here only the united keywords
// would make A and C near-duplicates (6 of 8 against 4 of 7 without B's).
TEST(ConsolidationPlan, AStaleMergeLeavesNoKeywordsOfItsOwnForTheLaterPairs) {
  ConsolidationPlan plan = PlanOf({
      Mem("A", "xxxxxxxx", 1, 5, List{"a1", "a2", "a3", "a4", "a5", "a6"}),
      Mem("B", "yyyyyyyy", 1, 5, List{"a1", "a2", "a3", "a4", "a5", "a6", "b1", "b2"}),
      Mem("C", "zzzzzzzz", 1, 5, List{"a3", "a4", "a5", "a6", "b1", "b2", "c1"}),
  });
  List proposals;
  while (auto merge = plan.Next()) {
    proposals.push_back(merge->kept.ID + "<-" + merge->discarded.ID);
    plan.Stale(ConsolidationPlan::Changed::Discarded);
  }
  EXPECT_EQ(proposals, (List{"A<-B"}));
  EXPECT_EQ(plan.merged(), 0);
}

TEST(ConsolidationPlan, AMergeNotReportedCountsAsFailed) {
  ConsolidationPlan plan = PlanOf({Mem("A", kSame, 1, 5), Mem("B", kSame, 1, 5)});
  ASSERT_TRUE(plan.Next());
  EXPECT_FALSE(plan.Next());
  EXPECT_EQ(plan.merged(), 0);
  EXPECT_NE(Find(plan, "B"), nullptr);
}

TEST(ConsolidationPlan, FewerThanTwoMemoriesOrNoSimilarPairProposeNothing) {
  ConsolidationPlan none = PlanOf({});
  EXPECT_FALSE(none.Next());
  ConsolidationPlan one = PlanOf({Mem("A", kSame, 1, 5)});
  EXPECT_FALSE(one.Next());
  ConsolidationPlan apart =
      PlanOf({Mem("A", kSame, 1, 5), Mem("B", "I drink green tea every morning", 1, 5)});
  EXPECT_FALSE(apart.Next());
}

// A pass whose caller left while its pairs were scored is over: nothing merges, even the
// memories of the same content that the stopped scores never got to.
TEST(ConsolidationPlan, FromStoppedScoresProposesNothing) {
  std::vector<MemoryEntry> listed = {Mem("A", kSame, 1, 5, List{"tea"}),
                                     Mem("B", kSame, 1, 5, List{"tea"})};
  const List contents = {kSame, kSame};
  ConsolidationPlan stopped(listed, PairScores(contents, [] { return true; }));
  EXPECT_FALSE(stopped.Next());
  EXPECT_EQ(stopped.merged(), 0);
  ConsolidationPlan going(listed, PairScores(contents, [] { return false; }));
  EXPECT_EQ(Drive(going), (List{"A<-B"}));
}

TEST(PairScores, HoldTheContentMeasureOfEveryPair) {
  std::mt19937 rng(3);
  const List pieces = {"茶", "tea", " ", "早上", "morning", "a", "。", ""};
  List contents;
  for (int i = 0; i < 12; ++i) {
    std::string c;
    for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
      c += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    contents.push_back(c);
  }
  const PairScores scores(contents);
  ASSERT_EQ(scores.size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    for (size_t j = i + 1; j < contents.size(); ++j) {
      EXPECT_EQ(scores.at(i, j), jaccardSimilarity(contents[i], contents[j])) << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace quillery::model

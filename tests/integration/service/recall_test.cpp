// Recall against a real PostgreSQL: the two lookups, the text filter and its fall-back, duplicate
// removal, ordering and the limit.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "integration/service/service_fixture.hpp"

namespace quillery::service::svctest {
namespace {

using model::MemoryEntry;
using List = std::vector<std::string>;
using Ids = std::vector<std::string>;

class ServiceRecallTest : public ServiceTest {
 protected:
  std::vector<MemoryEntry> recall(const std::string& user, const std::string& query,
                                  const std::string& category = "", int64_t minImportance = 0,
                                  int64_t limit = 10) {
    auto r = run(svc_->QueryMemories(Context(), user, query, category, minImportance, limit));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return std::move(*r);
  }

  static Ids idsOf(const std::vector<MemoryEntry>& entries) {
    Ids ids;
    for (const MemoryEntry& m : entries) ids.push_back(m.ID);
    return ids;
  }

  MemoryEntry seedOne(const std::string& user, const std::string& content, int64_t importance,
                      const std::string& category = "knowledge") {
    MemoryEntry m = Memory(user, content);
    m.Importance = importance;
    m.Category = category;
    return seed(m);
  }
};

// Three groups of ten matching memories with unrelated contents. The keyword lookup takes them by
// priority and asks for twice the limit; the listing is kept out by a category nobody has.
TEST_F(ServiceRecallTest, TheLimitDefaultsTo10AndTheKeywordLookupAsksForTwiceIt) {
  struct Group {
    int priority, importance;
  };
  for (Group g : {Group{5, 1}, Group{4, 2}, Group{0, 9}}) {
    testsupport::runSql(dbUrl(),
                        "INSERT INTO memory_entries (user_id, content, priority, "
                        "importance) SELECT 'r', 'match ' || md5(i::text || '" +
                            std::to_string(g.priority) + "'), " + std::to_string(g.priority) +
                            ", " + std::to_string(g.importance) +
                            " FROM generate_series(1, 10) AS i");
  }
  struct Case {
    int64_t limit;
    size_t want;
    int64_t importance;  // of every memory in the result
  };
  for (Case c : {Case{0, 10, 2}, Case{-3, 10, 2}, Case{4, 4, 1}}) {
    SCOPED_TRACE(c.limit);
    auto got = recall("r", "match", "nobody's category", 0, c.limit);
    ASSERT_EQ(got.size(), c.want);
    for (const MemoryEntry& m : got) EXPECT_EQ(m.Importance, c.importance);
  }
  // Recall is no access of what it returns.
  EXPECT_EQ(testsupport::sqlValue(dbUrl(), "SELECT sum(access_count) FROM memory_entries"), "0");
}

// Twice a limit from 2^62 up wraps below zero, like any other 64-bit arithmetic on the request's
// numbers, and the keyword lookup then takes its own default of 20.
TEST_F(ServiceRecallTest, TwiceTheLargestLimitWrapsAndTheKeywordLookupTakesItsDefault) {
  testsupport::runSql(dbUrl(),
                      "INSERT INTO memory_entries (user_id, content) SELECT 'r', 'match ' || "
                      "md5(i::text) FROM generate_series(1, 25) AS i");
  for (int64_t limit : {std::numeric_limits<int64_t>::max(), int64_t{1} << 62}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(recall("r", "match", "nobody's category", 0, limit).size(), 20u);
    EXPECT_EQ(recall("r", "match", "", 0, limit).size(), 25u);
  }
}

TEST_F(ServiceRecallTest, AnEmptyQueryMatchesEveryMemory) {
  seedOne("alice", "plays chess on sundays", 3);
  seedOne("alice", "born in a small harbour town", 8);
  seedOne("alice", "allergic to peanuts", 5);
  auto got = recall("alice", "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Content, "born in a small harbour town");
  EXPECT_EQ(got[1].Content, "allergic to peanuts");
  EXPECT_EQ(got[2].Content, "plays chess on sundays");
}

// Each user has the memory the query should match and an unrelated one. Both are candidates
// through the listing; only a match keeps the unrelated one out of the result.
TEST_F(ServiceRecallTest, TheTextFilterIgnoresCaseAndMatchesKeywordsContainedEitherWay) {
  struct Case {
    const char* name;
    std::string content, summary;
    model::Keywords keywords;
    std::string query;
  };
  const Case cases[] = {
      {"capitals in the content", "Morning Coffee Ritual", "", std::nullopt, "morning coffee"},
      {"capitals in the query", "black tea with milk", "", std::nullopt, "BLACK TEA"},
      {"non-ASCII capitals in the content", "Äpfel aus dem Garten", "", std::nullopt, "äpfel"},
      {"non-ASCII capitals in the query", "frische äpfel vom markt", "", std::nullopt, "ÄPFEL"},
      {"Chinese content", "我喜欢在下午喝茶", "", std::nullopt, "喝茶"},
      {"the summary", "notes from monday", "Weekly Review", std::nullopt, "weekly review"},
      {"a keyword inside the query", "pool tuning notes", "", List{"Database"},
       "database connection"},
      {"the query inside a keyword", "pool tuning notes", "", List{"database"}, "DATA"},
      {"a later keyword", "pool tuning notes", "", List{"cache", "Ödland"}, "öd"},
      {"an empty keyword matches any query", "pool tuning notes", "", List{"storage", ""},
       "zzz unrelated"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "filter" + std::to_string(n++);
    MemoryEntry target = Memory(user, c.content);
    target.Summary = c.summary;
    target.Keywords = c.keywords;
    target = seed(target);
    MemoryEntry other = seedOne(user, "entirely different subject", 9);
    EXPECT_EQ(idsOf(recall(user, c.query)), Ids{target.ID});
  }
}

TEST_F(ServiceRecallTest, WhenNothingMatchesEveryCandidateIsReturnedInImportanceOrder) {
  MemoryEntry low = seedOne("alice", "plays chess on sundays", 2);
  MemoryEntry high = seedOne("alice", "born in a small harbour town", 9);
  MemoryEntry mid = seedOne("alice", "allergic to peanuts", 5);
  EXPECT_EQ(idsOf(recall("alice", "quantum chromodynamics")), (Ids{high.ID, mid.ID, low.ID}));
}

TEST_F(ServiceRecallTest, KeywordHitsIgnoreCategoryAndMinimumAndNoMemoryComesTwice) {
  MemoryEntry work = seedOne("alice", "project deadline on friday", 2, "work");
  MemoryEntry life = seedOne("alice", "family dinner on sunday", 9, "life");

  // The deadline is found only by the keyword lookup; the listing of "life" above 5 brings the
  // dinner, which does not match.
  EXPECT_EQ(idsOf(recall("alice", "deadline", "life", 5)), Ids{work.ID});
  // The dinner is found by both lookups.
  EXPECT_EQ(idsOf(recall("alice", "dinner", "life", 5)), Ids{life.ID});
}

TEST_F(ServiceRecallTest, OfNearDuplicatesOnlyTheMoreImportantIsReturnedAndTheLimitHolds) {
  MemoryEntry five = seedOne("alice", "keeps a sourdough starter in the fridge", 5);
  MemoryEntry seven = seedOne("alice", "keeps a sourdough starter in the fridge", 7);
  MemoryEntry other = seedOne("alice", "runs a sourdough baking class", 6);
  EXPECT_EQ(idsOf(recall("alice", "sourdough")), (Ids{seven.ID, other.ID}));
  EXPECT_EQ(idsOf(recall("alice", "sourdough", "", 0, 1)), Ids{seven.ID});
}

}  // namespace
}  // namespace quillery::service::svctest

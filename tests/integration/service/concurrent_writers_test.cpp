// Writers that meet: intake and consolidation while another writer (another request, another
// instance of the service) changes the same memories. Each interleaving is made certain by a
// second session that holds a lock the code under test must wait for, and lets go once the code
// is seen waiting.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "integration/service/service_fixture.hpp"
#include "store/statements.hpp"

namespace quillery::service::svctest {
namespace {

using model::MemoryEntry;
using Lines = std::vector<std::string>;

class ConcurrentWritersTest : public ServiceTest {
 protected:
  // Starts `task` in the background; `out` receives its outcome.
  template <class T>
  void start(boost::asio::awaitable<T> task, std::optional<T>& out) {
    boost::asio::co_spawn(io_, std::move(task), [&out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
  }

  // Runs the service until `n` of this database's backends wait for a lock.
  bool runUntilWaiting(int n) {
    return testsupport::RunUntil(
        io_, [&] { return testsupport::lockWaiters(adminUrl(), dbName()) >= n; });
  }
  bool runUntil(const std::function<bool()>& done) {
    return testsupport::RunUntil(io_, done, std::chrono::seconds(20));
  }

  // "content|summary|source" of each of the user's memories, by content.
  Lines rowsOf(const std::string& user) {
    Lines out;
    for (const auto& row : testsupport::runSql(
             dbUrl(), "SELECT content, summary, source FROM memory_entries WHERE user_id = '" +
                          user + "' ORDER BY content"))
      out.push_back(*row[0] + "|" + *row[1] + "|" + *row[2]);
    return out;
  }
};

// Intake found a near-duplicate and rewrites it; the memory is deleted before the rewrite lands.
// The answer said "saved": the new content must be stored.
TEST_F(ConcurrentWritersTest, AnIntakeWhoseMergeTargetIsDeletedMeanwhileStoresTheMemory) {
  MemoryEntry target = Memory("alice", "I drink coffee every morning");
  target.Summary = "coffee";
  target = seed(target);

  testsupport::Session other(dbUrl());
  other.exec("BEGIN");
  other.exec("SELECT 1 FROM memory_entries WHERE id = '" + target.ID + "' FOR UPDATE");

  MemoryEntry again = Memory("alice", "I drink coffee every morning");
  again.Summary = "again";
  std::optional<Status> done;
  start(svc_->CreateMemory(Context(), again), done);
  ASSERT_TRUE(runUntilWaiting(1)) << "the intake never reached its write";
  other.exec("DELETE FROM memory_entries WHERE id = '" + target.ID + "'");
  other.exec("COMMIT");
  ASSERT_TRUE(runUntil([&] { return done.has_value(); }));

  ASSERT_TRUE(*done) << done->error().message();
  EXPECT_EQ(rowsOf("alice"), (Lines{"I drink coffee every morning|again|manual"}));
  EXPECT_FALSE(again.ID.empty()) << "stored as a new memory, so the answer carries its id";
  EXPECT_NE(again.ID, target.ID);
}

// Consolidation listed two near-duplicates and merges them; meanwhile a client replaces or deletes
// one of them (the statement of a PUT or a DELETE, committed once consolidation waits for it).
// The client's write stands, the other memory stays as it was, and nothing counts as merged.
TEST_F(ConcurrentWritersTest, ConsolidationLeavesAMemoryWrittenSinceItsListingForTheNextPass) {
  struct Case {
    const char* name;
    bool kept;     // the memory the pass keeps, else the one it discards
    bool replace;  // a replace, else a delete
  };
  const Case cases[] = {
      {"the kept memory replaced", true, true},
      {"the discarded memory replaced", false, true},
      {"the kept memory deleted", true, false},
      {"the discarded memory deleted", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "pass" + std::to_string(n++);
    // Same rank: the newer one, listed first, is kept.
    MemoryEntry older = Memory(user, "Project Falcon ships in May");
    older.Summary = "older";
    older.Source = "manual";
    older.Importance = 5;
    older.Priority = 1;
    older = seed(older);
    testsupport::runSql(dbUrl(),
                        "UPDATE memory_entries SET created_at = NOW() - INTERVAL '1 "
                        "hour' WHERE id = '" +
                            older.ID + "'");
    MemoryEntry newer = older;
    newer.ID.clear();
    newer.Summary = "newer";
    newer = seed(newer);
    const MemoryEntry& written = c.kept ? newer : older;
    const MemoryEntry& untouched = c.kept ? older : newer;

    testsupport::Session other(dbUrl());
    other.exec("BEGIN");
    if (c.replace) {
      other.exec(
          "UPDATE memory_entries SET content = 'replaced meanwhile', summary = 'r', "
          "category = 'c', priority = 1, importance = 5, keywords = '[]', source = 's', "
          "updated_at = NOW() WHERE id = '" +
          written.ID + "'");
    } else {
      other.exec("DELETE FROM memory_entries WHERE id = '" + written.ID + "'");
    }

    std::optional<Result<int64_t>> merged;
    start(svc_->ConsolidateMemories(Context(), user), merged);
    ASSERT_TRUE(runUntilWaiting(1)) << "the pass never reached a write";
    other.exec("COMMIT");
    ASSERT_TRUE(runUntil([&] { return merged.has_value(); }));

    ASSERT_TRUE(*merged) << merged->error().message();
    EXPECT_EQ(**merged, 0);
    Lines want{"Project Falcon ships in May|" + untouched.Summary + "|manual"};
    if (c.replace) want.push_back("replaced meanwhile|r|s");
    EXPECT_EQ(rowsOf(user), want);
    EXPECT_EQ(stored(untouched.ID).Importance, 5) << "the pass enriched a memory it did not merge";
  }
}

// Two intakes of the same content for one user at the same moment, through two instances of the
// service on one database: both search before either writes, unless something orders them.
TEST_F(ConcurrentWritersTest, NearDuplicatesArrivingTogetherAtTwoInstancesEndAsOneMemory) {
  auto secondStore = run(store::Store::NewStore(io_.get_executor(), dbUrl()));
  ASSERT_TRUE(run(secondStore->IsReady()));
  MemoryService second(secondStore);

  // Inserts wait behind this lock; reads do not.
  testsupport::Session other(dbUrl());
  other.exec("BEGIN");
  other.exec("LOCK TABLE memory_entries IN SHARE MODE");

  MemoryEntry a = Memory("bob", "walks the dog at seven every evening");
  MemoryEntry b = Memory("bob", "walks the dog at seven every evening");
  std::optional<Status> doneA, doneB;
  start(svc_->CreateMemory(Context(), a), doneA);
  start(second.CreateMemory(Context(), b), doneB);
  ASSERT_TRUE(runUntilWaiting(2)) << "the two intakes never both waited";
  other.exec("COMMIT");
  ASSERT_TRUE(runUntil([&] { return doneA.has_value() && doneB.has_value(); }));
  run(secondStore->Close());

  ASSERT_TRUE(*doneA) << doneA->error().message();
  ASSERT_TRUE(*doneB) << doneB->error().message();
  EXPECT_EQ(countOf("bob"), 1);
  EXPECT_EQ(a.ID.empty() + b.ID.empty(), 1) << "one inserted, the other merged into it";
}

// Intakes of one user at one instance wait for each other in the service: only one of them waits
// at the database's lock, holding a pooled connection, and another user's intake goes through
// meanwhile. All of them are stored once the lock is free.
TEST_F(ConcurrentWritersTest, IntakesOfOneUserQueueInTheServiceNotAtTheDatabase) {
  testsupport::Session other(dbUrl());
  other.exec("BEGIN; " + store::statements::userLockStatement("carol"));
  MemoryEntry m[] = {Memory("carol", "plays chess on sundays"),
                     Memory("carol", "grows tomatoes on the balcony"),
                     Memory("carol", "learns the cello since may")};
  std::optional<Status> done[3];
  for (int i = 0; i < 3; ++i) start(svc_->CreateMemory(Context(), m[i]), done[i]);
  ASSERT_TRUE(runUntilWaiting(1));

  MemoryEntry elsewhere = Memory("dave", "drinks his coffee black");
  ASSERT_TRUE(create(elsewhere));
  EXPECT_EQ(testsupport::lockWaiters(adminUrl(), dbName()), 1);
  EXPECT_FALSE(done[0] || done[1] || done[2]);

  other.exec("COMMIT");
  ASSERT_TRUE(runUntil([&] { return done[0] && done[1] && done[2]; }));
  for (const auto& d : done) EXPECT_TRUE(*d) << d->error().message();
  EXPECT_EQ(countOf("carol"), 3);
}

}  // namespace
}  // namespace quillery::service::svctest

// The maintenance forwarders, the thinking-log operations, and every operation while the store
// has no database.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "integration/service/service_fixture.hpp"

namespace quillery::service::svctest {
namespace {

using model::MemoryEntry;
using model::ThinkingLog;

using ServiceMaintenanceTest = ServiceTest;
using ServiceThinkingTest = ServiceTest;

// Checks that the service hands on the store's answers for consolidation, decay and the thinking
// log, mostly by asking both and comparing. Where a pass changes rows, store and service work on
// separate users with equal data. Saving a log does more than forward: it validates the content
// and fills in the user, and the tests read both the record and the row. The last test runs the
// operations on a store that is not ready and expects the store's own error, with recall answering
// empty instead.
TEST_F(ServiceMaintenanceTest, ConsolidationAndDecayReturnTheStoresResults) {
  // Two users with the same memories: one pass through the store, one through the service.
  for (std::string user : {"viaStore", "viaService"}) {
    for (int i = 0; i < 2; ++i) seed(Memory(user, "collects vintage fountain pens"));
    seed(Memory(user, "speaks three languages"));
    // Due for demotion, and (once demoted, and the other one already) for deletion.
    testsupport::runSql(dbUrl(),
                        "INSERT INTO memory_entries (user_id, content, priority, "
                        "importance, last_access) VALUES ('" +
                            user + "', 'old chat', 1, 1, NOW() - INTERVAL '40 days'), ('" + user +
                            "', 'stale note', 0, 1, NOW() - INTERVAL '20 days')");
  }
  // Consolidation changes the rows, so a second pass over the same user would find the duplicates
  // already gone. That is why the results of two users are compared.
  auto byStore = run(store_->ConsolidateMemories(Context(), "viaStore"));
  auto byService = run(svc_->ConsolidateMemories(Context(), "viaService"));
  ASSERT_TRUE(byStore && byService);
  // The number is fixed as well as the equality, since two passes that did nothing would also
  // agree. The two equal fountain pen memories count as 1.
  EXPECT_EQ(*byStore, 1);
  EXPECT_EQ(*byService, *byStore);

  auto decayStore = run(store_->DecayMemories(Context(), "viaStore"));
  auto decayService = run(svc_->DecayMemories(Context(), "viaService"));
  ASSERT_TRUE(decayStore && decayService);
  EXPECT_EQ(decayStore->decayed, 1);
  // Both old rows go in one pass: the chat drops from priority 1 and is then deleted together with
  // the note that was already at 0.
  EXPECT_EQ(decayStore->deleted, 2);
  EXPECT_EQ(decayService->decayed, decayStore->decayed);
  EXPECT_EQ(decayService->deleted, decayStore->deleted);
}

TEST_F(ServiceThinkingTest, ALogWithoutContentFailsAndStaysUntouched) {
  ThinkingLog tl;
  tl.ToolCallCount = 2;
  const ThinkingLog before = tl;
  Status st = run(svc_->SaveThinkingLog(Context(), tl));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "content 不能为空");
  EXPECT_EQ(tl, before);
  // The user stays empty because the content is checked before the default user is filled in.
  EXPECT_EQ(tl.UserID, "");
  EXPECT_EQ(testsupport::sqlValue(dbUrl(), "SELECT count(*) FROM thinking_logs"), "0");
}

TEST_F(ServiceThinkingTest, ALogWithoutUserBelongsToAdminAndKeepsTheCountsItWasGiven) {
  ThinkingLog tl;
  tl.Content = "weighing two answers";
  tl.ContentLength = 999;  // not the content's length
  tl.ToolCallCount = 3;    // and no tool calls listed
  ASSERT_TRUE(run(svc_->SaveThinkingLog(Context(), tl)));
  EXPECT_EQ(tl.UserID, "admin_admin");
  EXPECT_FALSE(tl.ID.empty());
  EXPECT_FALSE(tl.CreatedAt.isZero());

  auto rows = testsupport::runSql(dbUrl(),
                                  "SELECT user_id, content, content_length, tool_call_count, "
                                  "tool_calls FROM thinking_logs WHERE id = '" +
                                      tl.ID + "'");
  ASSERT_EQ(rows.size(), 1u);
  // The counts are stored as given and not computed from the content, and a log without tool calls
  // is stored with an empty JSON array.
  EXPECT_EQ(rows[0],
            (testsupport::SqlRow{"admin_admin", "weighing two answers", "999", "3", "[]"}));

  ThinkingLog named;
  named.UserID = "alice";
  named.Content = "x";
  ASSERT_TRUE(run(svc_->SaveThinkingLog(Context(), named)));
  EXPECT_EQ(named.UserID, "alice");

  // The other three pass the store's answers through.
  auto byID = run(svc_->GetThinkingLogByID(Context(), tl.ID));
  ASSERT_TRUE(byID && *byID);
  // Whole records are compared, so the ID and creation time written back by the save must equal
  // those read from the database.
  EXPECT_EQ(**byID, tl);
  model::ThinkingQuery q;
  q.UserID = "alice";
  auto listed = run(svc_->QueryThinkingLogs(Context(), q));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<ThinkingLog>{named});
  auto stats = run(svc_->GetThinkingStats(Context()));
  auto storeStats = run(store_->GetThinkingStats(Context()));
  ASSERT_TRUE(stats && storeStats);
  // The statistics take no user and count both logs, the one of admin_admin and the one of alice.
  EXPECT_EQ(stats->TotalLogs, 2);
  EXPECT_EQ(*stats, *storeStats);
}

// Every failure is the store's own error value, unwrapped; recall alone answers with nothing.
TEST_F(ServiceNotReadyTest, EveryOperationFailsWithTheStoresNotReadyErrorExceptRecall) {
  MemoryEntry entry = Memory("alice", "likes tea");
  MemoryEntry withID = entry;
  // A well-formed identifier, not an empty one, gets the update past its identifier check and on
  // to the store. No such row has to exist.
  withID.ID = "00000000-0000-0000-0000-000000000001";
  ThinkingLog tl;
  tl.Content = "thinking";
  Context ctx;
  struct Op {
    const char* name;
    // The operations return different result types, so each call is reduced to its error, if it
    // has one, and they can share one loop.
    std::function<std::optional<Error>()> call;
  };
  // The lambdas capture by reference and run in the loop below, so what CreateMemory writes into
  // entry can be checked after it.
  const Op ops[] = {
      {"CreateMemory", [&] { return ErrorOf(run(svc_->CreateMemory(ctx, entry))); }},
      {"ListMemories", [&] { return ErrorOf(run(svc_->ListMemories(ctx, "alice", "", 0, 0))); }},
      {"UpdateMemory", [&] { return ErrorOf(run(svc_->UpdateMemory(ctx, withID))); }},
      {"GetMemory", [&] { return ErrorOf(run(svc_->GetMemory(ctx, withID.ID))); }},
      {"DeleteMemory", [&] { return ErrorOf(run(svc_->DeleteMemory(ctx, withID.ID))); }},
      {"GetCategories", [&] { return ErrorOf(run(svc_->GetCategories(ctx, "alice"))); }},
      {"ConsolidateMemories",
       [&] { return ErrorOf(run(svc_->ConsolidateMemories(ctx, "alice"))); }},
      {"DecayMemories", [&] { return ErrorOf(run(svc_->DecayMemories(ctx, "alice"))); }},
      {"SaveThinkingLog", [&] { return ErrorOf(run(svc_->SaveThinkingLog(ctx, tl))); }},
      {"QueryThinkingLogs", [&] { return ErrorOf(run(svc_->QueryThinkingLogs(ctx, {}))); }},
      {"GetThinkingLogByID", [&] { return ErrorOf(run(svc_->GetThinkingLogByID(ctx, "x"))); }},
      {"GetThinkingStats", [&] { return ErrorOf(run(svc_->GetThinkingStats(ctx))); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    std::optional<Error> err = op.call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->same(store::errDBNotReady)) << err->message();
  }
  // The defaults were written before the store was asked; nothing came back from it.
  EXPECT_EQ(entry.Category, "knowledge");
  EXPECT_EQ(entry.ID, "");

  auto recalled = run(svc_->QueryMemories(ctx, "alice", "tea", "", 0, 0));
  // Recall reports success here, so its caller cannot tell a store that is not ready from a user
  // without memories.
  ASSERT_TRUE(recalled);
  EXPECT_TRUE(recalled->empty());
}

}  // namespace
}  // namespace quillery::service::svctest

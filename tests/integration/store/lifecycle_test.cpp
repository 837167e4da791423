// The store's connection lifecycle against a real PostgreSQL: the first attempt, the background
// passes that bring a missing database in and notice a lost one, and what the data operations
// answer meanwhile.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/pg/pool.hpp"
#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

namespace asio = boost::asio;
using store::errDBNotReady;
using store::Store;

// The texts below are compared byte for byte with what the store prints or returns, so rewording a
// message in the store breaks these tests until the constant here follows.
constexpr std::string_view kNotReadyText = "记忆系统未就绪: 数据库连接不可用，正在后台重试连接";
constexpr std::string_view kReconnected = "[quillery] ✅ 数据库重连成功，记忆系统已就绪";
// Split in two because the client's own error text, which varies, stands between the prefix and
// the suffix.
constexpr std::string_view kInitFailedPrefix = "[quillery] ⚠ 记忆存储初始化: 数据库连接失败 (";
constexpr std::string_view kInitFailedSuffix = ")，将在后台每30秒重试";
constexpr std::string_view kLostPrefix = "[quillery] ⚠ 数据库连接丢失: ";
constexpr std::string_view kLostSuffix = "，开始重连";
// Ends in the ping step, so a retry that fails at some other step is not counted by the tests that
// wait for two of these lines.
constexpr std::string_view kRetryFailedPrefix = "[quillery] ⚠ 数据库重连失败: 数据库ping失败: ";

// Every data operation of the store, each reduced to the error it returns.
struct DataOperation {
  const char* name;
  // A plain function pointer accepts these lambdas only because they capture nothing. The store is
  // taken by reference and must outlive the coroutine, which holds because run() finishes each one
  // before the next starts.
  asio::awaitable<std::optional<Error>> (*call)(Store&);
};

// An operation added to the store needs an entry here, or the not-ready checks will pass over it.
// Records and queries are locals of the coroutine, so they stay alive until the awaited call is
// done.
const DataOperation kDataOperations[] = {
    {"Save",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       model::MemoryEntry m = memory("u", "c");
       co_return errorOf(co_await s.Save(Context(), m));
     }},
    {"GetByID",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.GetByID(Context(), "00000000-0000-0000-0000-000000000000"));
     }},
    {"Query",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       model::MemoryQuery q;
       q.UserID = "u";
       co_return errorOf(co_await s.Query(Context(), q));
     }},
    {"SearchByKeyword",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.SearchByKeyword(Context(), "u", "k", 5));
     }},
    {"Update",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       model::MemoryEntry m = memory("u", "c");
       m.ID = "00000000-0000-0000-0000-000000000000";
       co_return errorOf(co_await s.Update(Context(), m));
     }},
    {"Delete",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.Delete(Context(), "00000000-0000-0000-0000-000000000000"));
     }},
    {"GetCategories",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.GetCategories(Context(), "u"));
     }},
    {"ConsolidateMemories",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.ConsolidateMemories(Context(), "u"));
     }},
    {"DecayMemories",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.DecayMemories(Context(), "u"));
     }},
    {"SaveThinkingLog",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       model::ThinkingLog t;
       t.Content = "c";
       co_return errorOf(co_await s.SaveThinkingLog(Context(), t));
     }},
    {"QueryThinkingLogs",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       // A named query: GCC 12 frees a braced temporary argument twice inside a coroutine.
       model::ThinkingQuery q;
       co_return errorOf(co_await s.QueryThinkingLogs(Context(), q));
     }},
    {"StreamQuery",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       model::MemoryQuery q;
       q.UserID = "u";
       // The sink accepts every record with an empty Status, so an error from this entry can only
       // come from the store itself.
       Store::MemorySink sink = [](const model::MemoryEntry&) -> asio::awaitable<Status> {
         co_return Status{};
       };
       co_return errorOf(co_await s.StreamQuery(Context(), q, std::move(sink)));
     }},
    {"StreamThinkingLogs",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       model::ThinkingQuery q;
       Store::ThinkingSink sink = [](const model::ThinkingLog&) -> asio::awaitable<Status> {
         co_return Status{};
       };
       co_return errorOf(co_await s.StreamThinkingLogs(Context(), q, std::move(sink)));
     }},
    {"GetThinkingLogByID",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(
           co_await s.GetThinkingLogByID(Context(), "00000000-0000-0000-0000-000000000000"));
     }},
    {"GetThinkingStats",
     [](Store& s) -> asio::awaitable<std::optional<Error>> {
       co_return errorOf(co_await s.GetThinkingStats(Context()));
     }},
};

class StoreLifecycleTest : public StoreTest {
 protected:
  // Runs the whole table against one store. The ASSERT leaves only this helper, not the test that
  // called it, so an operation that succeeds ends the loop while the test goes on; an operation
  // with the wrong error is recorded and the loop continues.
  void expectEveryOperationNotReady(Store& s) {
    for (const DataOperation& op : kDataOperations) {
      std::optional<Error> err = run(op.call(s));
      ASSERT_TRUE(err) << op.name << " succeeded without a pool";
      EXPECT_TRUE(err->same(errDBNotReady)) << op.name << ": " << err->message();
    }
  }
};

TEST_F(StoreLifecycleTest, FirstAttemptThatSucceedsLogsBothLinesInOrder) {
  // Must exist before newStore, since the first attempt logs while the store is being made.
  StderrCapture log;
  auto s = newStore(dbUrl());
  EXPECT_TRUE(isReady(*s));
  // Comparing the whole list pins the order and also fails on any extra line.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{std::string(kReconnected), "[quillery] 记忆存储已就绪"}));
}

TEST_F(StoreLifecycleTest, DatabaseMissingAtStartIsPickedUpByABackgroundPassWithoutRestart) {
  // Only a name so far: the database itself is created further down, once failed passes have been
  // seen.
  std::string late = reserveDatabaseName();
  StderrCapture log;
  // The short pass lets several background attempts happen within the time runUntil waits.
  auto s = newStore(testsupport::withDatabase(adminUrl(), late), kShortPass);

  auto first = log.messages();
  // Taken as a snapshot right after construction, so it holds the first attempt's line and no
  // background retry yet.
  ASSERT_EQ(first.size(), 1u) << log.text();
  EXPECT_TRUE(first[0].starts_with(std::string(kInitFailedPrefix) + "数据库ping失败: "))
      << first[0];
  EXPECT_TRUE(first[0].ends_with(kInitFailedSuffix)) << first[0];
  EXPECT_NE(first[0].find(late), std::string::npos) << "the client's error names the database";
  EXPECT_FALSE(isReady(*s));

  // Ties the error the operations return to its exact text; the helper below then only has to
  // compare error identity.
  EXPECT_EQ(errDBNotReady.message(), kNotReadyText);
  expectEveryOperationNotReady(*s);
  // Nothing reaches the database, and no default is written into the caller's records.
  model::MemoryEntry m = memory("u", "c", 1, 0);
  EXPECT_FALSE(run(s->Save(Context(), m)));
  // An empty source and an importance of 0 are what the store would otherwise fill in, so finding
  // them unchanged shows that readiness is checked before defaults are applied.
  EXPECT_EQ(m.Source, "");
  EXPECT_EQ(m.Importance, 0);
  model::ThinkingLog t;
  t.Content = "c";
  EXPECT_FALSE(run(s->SaveThinkingLog(Context(), t)));
  EXPECT_EQ(t.UserID, "");
  EXPECT_EQ(t.ToolCalls, "");

  // Passes keep failing, one line each, while the database is missing.
  ASSERT_TRUE(runUntil([&] { return log.messagesStartingWith(kRetryFailedPrefix).size() >= 2; }))
      << log.text();
  // Indexing is in range because the assertion above has just seen at least two such lines.
  EXPECT_TRUE(log.messagesStartingWith(kRetryFailedPrefix)[0].find(late) != std::string::npos);
  EXPECT_TRUE(log.messagesStartingWith(kReconnected).empty());

  // The new database is empty, so the save further down can only work if the late connection also
  // created the tables.
  testsupport::runSql(adminUrl(), "CREATE DATABASE " + late);
  ASSERT_TRUE(waitReady(*s, true)) << log.text();
  // The reconnect line comes last: the second line that a successful first attempt prints is not
  // repeated after a background pass.
  EXPECT_EQ(log.messages().back(), kReconnected);
  EXPECT_EQ(log.messagesStartingWith(kReconnected).size(), 1u);

  std::string id = save(*s, memory("u", "after the database appeared"));
  ASSERT_FALSE(id.empty());
  auto got = run(s->GetByID(Context(), id));
  // Two layers are checked: the result says whether the query worked, the optional inside it
  // whether a row was found.
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Content, "after the database appeared");
}

TEST_F(StoreLifecycleTest, LostDatabaseIsNoticedByThePassAndRebuiltWhenItReturns) {
  auto s = newStore(dbUrl(), kShortPass);
  // Ready before the capture starts, so the start-up lines stay out of the log and its first entry
  // can be required to be the loss.
  ASSERT_TRUE(isReady(*s));
  std::string id = save(*s, memory("u", "kept across the outage"));
  ASSERT_FALSE(id.empty());

  StderrCapture log;
  // Connections are refused first and sessions ended second; the other way round, the pool could
  // reconnect in between. The first statement alone would leave open sessions running. Both go
  // through the admin database, which stays reachable.
  testsupport::runSql(adminUrl(), "ALTER DATABASE " + dbName() + " ALLOW_CONNECTIONS false");
  testsupport::runSql(
      adminUrl(),
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + dbName() + "'");

  // Waiting for two failed retries gives a repeated loss message the chance to appear, which makes
  // the count of exactly one below meaningful.
  ASSERT_TRUE(runUntil([&] { return log.messagesStartingWith(kRetryFailedPrefix).size() >= 2; }))
      << log.text();
  auto lost = log.messagesStartingWith(kLostPrefix);
  ASSERT_EQ(lost.size(), 1u) << log.text();
  EXPECT_TRUE(lost[0].ends_with(kLostSuffix)) << lost[0];
  // A strictly greater length means at least one character of error text stands between prefix and
  // suffix.
  EXPECT_GT(lost[0].size(), kLostPrefix.size() + kLostSuffix.size()) << "the ping error is shown";
  EXPECT_EQ(log.messages().front(), lost[0]) << "the loss is logged before the failed retries";
  EXPECT_FALSE(isReady(*s));
  expectEveryOperationNotReady(*s);

  testsupport::runSql(adminUrl(), "ALTER DATABASE " + dbName() + " ALLOW_CONNECTIONS true");
  ASSERT_TRUE(waitReady(*s, true)) << log.text();
  EXPECT_EQ(log.messages().back(), kReconnected);
  // Counted again after recovery: the whole outage gave one loss line.
  EXPECT_EQ(log.messagesStartingWith(kLostPrefix).size(), 1u);

  auto got = run(s->GetByID(Context(), id));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Content, "kept across the outage");
}

TEST_F(StoreLifecycleTest, ReconnectOnALivePoolDoesNothing) {
  auto s = readyStore();
  // Had the schema statements run again, the index would be back.
  sql("DROP INDEX idx_tl_created_at");

  StderrCapture log;
  // The live pool makes this return success without work. The empty log alone would not prove
  // that, so the dropped index serves as the witness.
  Status st = run(s->Reconnect());
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(log.messages().empty()) << log.text();
  EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_tl_created_at'"), "0");
  EXPECT_TRUE(isReady(*s));

  // Every new connection runs them, though.
  auto other = readyStore();
  // The second store works on the same database, so its connection brings back the index the first
  // one left missing.
  EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_tl_created_at'"), "1");
}

TEST_F(StoreLifecycleTest, CloseWithoutAPoolSucceeds) {
  StderrCapture log;
  // The reserved name is never created, so the store has no pool when Close is called.
  auto s = newStore(testsupport::withDatabase(adminUrl(), reserveDatabaseName()));
  ASSERT_FALSE(isReady(*s));
  Status st = run(s->Close());
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(isReady(*s));
}

TEST_F(StoreLifecycleTest, CloseKeepsReportingReadyAndOperationsGetTheClosedPoolError) {
  auto s = readyStore();
  Status st = run(s->Close());
  EXPECT_TRUE(st) << st.error().message();
  // Close does not take readiness back. That is why the operations below get past the readiness
  // check and fail at the closed pool, not with errDBNotReady.
  EXPECT_TRUE(isReady(*s));

  model::ThinkingLog t;
  t.Content = "too late";
  Status saved = run(s->SaveThinkingLog(Context(), t));
  ASSERT_FALSE(saved);
  // This operation hands the pool's error on as it is, hence same(); the statistics call below
  // wraps it in a message of its own, hence is(), which also finds a wrapped error.
  EXPECT_TRUE(saved.error().same(pg::errClosed())) << saved.error().message();

  auto stats = run(s->GetThinkingStats(Context()));
  ASSERT_FALSE(stats);
  EXPECT_FALSE(stats.error().same(errDBNotReady));
  EXPECT_TRUE(stats.error().is(pg::errClosed())) << stats.error().message();
  EXPECT_EQ(stats.error().message(), "查询思考日志统计失败: " + pg::errClosed().message());
  // The refused save left no row behind.
  EXPECT_EQ(value("SELECT count(*) FROM thinking_logs"), "0");
}

}  // namespace
}  // namespace quillery::storetest

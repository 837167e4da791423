// The store's bounds against a real PostgreSQL: listings handed on a record at a time instead of
// collected, the schema's own work free of the statement timeout that bounds requests, and a
// background task that survives whatever a pass throws.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::MemoryEntry;
using model::MemoryQuery;
using model::ThinkingLog;
using model::ThinkingQuery;

class StreamedListingTest : public ReadyStoreTest {
 protected:
  // StreamQuery's records, or its failure; the sink refuses the record numbered `refuseAt` with
  // "sink says no".
  Result<std::vector<MemoryEntry>> streamed(MemoryQuery q, int refuseAt = -1) {
    std::vector<MemoryEntry> got;
    store::Store::MemorySink sink = [&](const MemoryEntry& m) -> asio::awaitable<Status> {
      if (static_cast<int>(got.size()) == refuseAt) co_return Fail("sink says no");
      got.push_back(m);
      co_return Status{};
    };
    Status st = run(store_->StreamQuery(Context(), std::move(q), std::move(sink)));
    if (!st) return std::unexpected(st.error());
    return got;
  }
  Result<std::vector<ThinkingLog>> streamedLogs(ThinkingQuery q) {
    std::vector<ThinkingLog> got;
    store::Store::ThinkingSink sink = [&](const ThinkingLog& t) -> asio::awaitable<Status> {
      got.push_back(t);
      co_return Status{};
    };
    Status st = run(store_->StreamThinkingLogs(Context(), std::move(q), std::move(sink)));
    if (!st) return std::unexpected(st.error());
    return got;
  }
};

TEST_F(StreamedListingTest, HandsOnWhatTheCollectedListingHoldsInItsOrder) {
  for (int i = 0; i < 12; ++i) {
    MemoryEntry m = memory("lister", "memory " + std::to_string(i), i % 3, 1 + i % 4);
    m.Category = i % 2 == 0 ? "even" : "odd";
    m.Keywords = std::vector<std::string>{"k" + std::to_string(i)};
    seed(m, 100 - i);
  }
  for (int i = 0; i < 7; ++i) {
    ThinkingLog t;
    t.UserID = i % 2 == 0 ? "thinker" : "other";
    t.Content = "log " + std::to_string(i);
    ASSERT_TRUE(run(store_->SaveThinkingLog(Context(), t)));
  }

  struct Case {
    const char* name;
    MemoryQuery q;
  };
  const Case cases[] = {
      {"everything", {.UserID = "lister", .Priority = 0, .Limit = 50}},
      {"a category and an importance",
       {.UserID = "lister", .Category = "even", .Priority = 0, .MinImportance = 3, .Limit = 50}},
      {"a limit and an offset", {.UserID = "lister", .Priority = 0, .Limit = 4, .Offset = 3}},
      {"nobody's", {.UserID = "nobody", .Priority = 0, .Limit = 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto collected = run(store_->Query(Context(), c.q));
    ASSERT_TRUE(collected) << collected.error().message();
    auto handedOn = streamed(c.q);
    ASSERT_TRUE(handedOn) << handedOn.error().message();
    EXPECT_TRUE(*handedOn == *collected);
  }
  for (const ThinkingQuery& q :
       {ThinkingQuery{}, ThinkingQuery{.UserID = "thinker", .Limit = 2, .Offset = 1}}) {
    auto collected = run(store_->QueryThinkingLogs(Context(), q));
    ASSERT_TRUE(collected) << collected.error().message();
    auto handedOn = streamedLogs(q);
    ASSERT_TRUE(handedOn) << handedOn.error().message();
    EXPECT_TRUE(*handedOn == *collected);
  }
}

TEST_F(StreamedListingTest, FailuresKeepTheirOwnTextAndNothingAfterThemIsHandedOn) {
  for (int i = 0; i < 5; ++i) seed(memory("failing", "m" + std::to_string(i)), 10 - i);
  const MemoryQuery all{.UserID = "failing", .Priority = 0, .Limit = 50};

  // The sink's own failure comes back as it is, and the listing stops there.
  auto refused = streamed(all, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sink says no");

  // The statement's failure carries the listing's prefix; an unreadable row the scan's.
  auto negative = streamed({.UserID = "failing", .Priority = 0, .Limit = 5, .Offset = -1});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message().starts_with("查询记忆失败: ERROR: OFFSET must not be "))
      << negative.error().message();
  auto logs = streamedLogs({.Offset = -1});
  ASSERT_FALSE(logs);
  EXPECT_TRUE(logs.error().message().starts_with("查询思考日志失败: ")) << logs.error().message();

  sql("INSERT INTO memory_entries (user_id, content, summary) VALUES ('failing', 'x', NULL)");
  auto unreadable = streamed(all);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("扫描记忆行失败: "))
      << unreadable.error().message();
}

// A session of the test's own that holds a lock on a table until it is told to let go.
class TableLock {
 public:
  TableLock(const std::string& url, const std::string& table) : conn_(PQconnectdb(url.c_str())) {
    PQclear(PQexec(conn_, ("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str()));
  }
  ~TableLock() {
    if (releaser_.joinable()) releaser_.join();
    PQfinish(conn_);
  }
  void releaseAfter(std::chrono::milliseconds delay) {
    releaser_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      PQclear(PQexec(conn_, "COMMIT"));
    });
  }

 private:
  PGconn* conn_;
  std::thread releaser_;
};

TEST_F(StoreTest, TheSchemasOwnStatementsAreNotBoundByTheStatementTimeout) {
  readyStore();  // the tables exist from here on
  store::StoreOptions options;
  options.reconnectInterval = kNoPass;
  options.pool.statementTimeout = 300ms;
  // A migration waits for the lock longer than the statement timeout, as building an index over a
  // large table would take longer.
  StderrCapture log;
  TableLock lock(dbUrl(), "memory_entries");
  lock.releaseAfter(1500ms);
  auto store = newStore(dbUrl(), std::move(options));
  EXPECT_TRUE(isReady(*store));
  EXPECT_TRUE(log.messagesStartingWith("[quillery] ⚠ 数据库迁移失败").empty()) << log.text();

  // A request's statement that waits as long is stopped.
  TableLock again(dbUrl(), "memory_entries");
  auto bounded = run(store->Query(Context(), {.UserID = "u"}));
  again.releaseAfter(0ms);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().sqlstate(), "57014");
}

TEST_F(StoreTest, TheBackgroundTaskGoesOnWhateverAPassThrows) {
  int passes = 0;
  store::StoreOptions options;
  options.reconnectInterval = 30ms;
  options.beforePass = [&passes] {
    if (++passes <= 2) throw std::runtime_error("pass broke");
  };
  StderrCapture log;
  auto store = newStore(dbUrl(), std::move(options));
  ASSERT_TRUE(runUntil([&] { return passes >= 4; }, 10s));
  EXPECT_EQ(log.messagesStartingWith("[quillery] ⚠ 数据库重连检查异常"),
            (std::vector<std::string>(2, "[quillery] ⚠ 数据库重连检查异常: pass broke")));
  EXPECT_TRUE(isReady(*store));
}

}  // namespace
}  // namespace quillery::storetest

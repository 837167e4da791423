// Rows delivered while they arrive: order, a consumer that holds the server back, a stream
// stopped midway, a statement failing midway.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "integration/pg/pool_fixture.hpp"
#include "platform/pg/pool.hpp"

namespace quillery {
namespace {

using pgtest::PgPoolTest;
using testsupport::RunSync;
using testsupport::RunUntil;
using testsupport::sqlValue;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using pg::Rows;

// A sink that keeps the first column of every row and checks that each holds exactly one row.
struct Collected {
  std::vector<std::string> values;
  bool oneRowEach = true;

  pg::RowSink sink() {
    return [this](const Rows& row) -> asio::awaitable<Status> {
      oneRowEach = oneRowEach && row.size() == 1;
      values.emplace_back(row.text(0, 0));
      co_return Status{};
    };
  }
};

TEST_F(PgPoolTest, StreamedRowsArriveInOrderOneAtATime) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  const std::string_view sql =
      "SELECT i, repeat('x', $1::int) FROM generate_series(1, $2::int) i ORDER BY i";
  for (int round = 0; round < 2; ++round) {  // the second time through the prepared statement
    Collected got;
    const std::vector<pg::Param> params{"1000", "20000"};
    auto done = RunSync(io_, pool->Stream(Context(), sql, params, got.sink()));
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(got.values.size(), 20000u);
    EXPECT_TRUE(got.oneRowEach);
    for (size_t i = 0; i < got.values.size(); ++i) {
      ASSERT_EQ(got.values[i], std::to_string(i + 1)) << i;
    }
  }
  Collected none;
  auto empty = RunSync(io_, pool->Stream(Context(), "SELECT 1 WHERE false", {}, none.sink()));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(none.values.empty());
  expectStats(*pool, 1, 1, 0, 0);
}

// While the consumer waits, nothing more is read: the server, its socket full, waits to send.
TEST_F(PgPoolTest, AConsumerThatWaitsHoldsTheServerBack) {
  auto pool = makePool({.maxOpen = 1});
  ASSERT_TRUE(pool);
  const std::string pid = value(*pool, "SELECT pg_backend_pid()");

  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  size_t rows = 0;
  pg::RowSink sink = [&](const Rows&) -> asio::awaitable<Status> {
    if (++rows == 1) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Status{};
  };
  // 80 MB, far more than the socket buffers between the two.
  std::optional<Status> done;
  asio::co_spawn(io_,
                 pool->Stream(Context(), "SELECT repeat('x', 8000) FROM generate_series(1, 10000)",
                              {}, std::move(sink)),
                 [&](std::exception_ptr, Status s) { done.emplace(std::move(s)); });

  ASSERT_TRUE(RunUntil(io_, [&] { return rows == 1; }));
  ASSERT_TRUE(RunUntil(
      io_,
      [&] {
        return sqlValue(adminUrl(), "SELECT wait_event FROM pg_stat_activity WHERE pid = " + pid) ==
               "ClientWrite";
      },
      30s));
  // And it stays so while the io_context runs on: nothing is read while the consumer waits.
  EXPECT_FALSE(RunUntil(
      io_, [] { return false; }, 300ms));
  EXPECT_EQ(sqlValue(adminUrl(), "SELECT wait_event FROM pg_stat_activity WHERE pid = " + pid),
            "ClientWrite");
  EXPECT_EQ(rows, 1u);
  EXPECT_FALSE(done);

  gate.cancel();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return done.has_value(); }, 60s));
  ASSERT_TRUE(*done) << done->error().message();
  EXPECT_EQ(rows, 10000u);
  EXPECT_EQ(value(*pool, "SELECT pg_backend_pid()"), pid);  // and the connection was reused
}

// A statement whose consumer waits for its client (one taking a long answer slowly, or not at
// all) holds its connection while serving nobody: the others get connections of their own without
// waiting for the pool to grow, up to the pool's limit.
TEST_F(PgPoolTest, StatementsWaitingOnTheirConsumerLeaveTheOthersTheirConnections) {
  auto pool = makePool({.maxOpen = 4, .maxIdle = 1, .growAfter = 60s});
  ASSERT_TRUE(pool);
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  size_t waiting = 0;
  auto stream = [&] {
    pg::RowSink sink = [&, first = true](const Rows&) mutable -> asio::awaitable<Status> {
      if (std::exchange(first, false)) {
        ++waiting;
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return Status{};
    };
    asio::co_spawn(io_,
                   pool->Stream(Context(), "SELECT repeat('x', 8000) FROM generate_series(1, 1000)",
                                {}, std::move(sink)),
                   [&](std::exception_ptr, Status s) {
                     EXPECT_TRUE(s) << s.error().message();
                     ++finished_;
                   });
  };
  for (size_t i = 1; i <= 3; ++i) {
    stream();
    ASSERT_TRUE(RunUntil(
        io_, [&] { return waiting == i; }, 5s));
  }
  EXPECT_EQ(value(*pool, "SELECT 41 + 1"), "42");
  expectStats(*pool, 4, 1, 3, 0);

  // The limit holds them all: with every connection open, the next statement waits for one.
  stream();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return waiting == 4; }, 5s));
  auto next = start(pool, Context(), "SELECT 7");
  EXPECT_FALSE(RunUntil(
      io_, [&] { return next->done; }, 200ms));
  expectStats(*pool, 4, 0, 4, 1);

  gate.cancel();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return finished_ == 5; }, 30s));
  ASSERT_TRUE(*next->result) << next->result->error().message();
}

// Stopped by the caller or by the consumer: no row after that, the statement ends on the server,
// and the connection is not handed out again.
TEST_F(PgPoolTest, AStreamStoppedMidwayLeavesNoDirtyConnection) {
  const Error refused("consumer gone");
  for (bool byContext : {true, false}) {
    SCOPED_TRACE(byContext ? "context cancelled" : "consumer failed");
    auto pool = makePool({.maxOpen = 1});
    ASSERT_TRUE(pool);
    const std::string pid = value(*pool, "SELECT pg_backend_pid()");
    Context ctx;
    size_t rows = 0;
    pg::RowSink sink = [&](const Rows&) -> asio::awaitable<Status> {
      if (++rows < 10) co_return Status{};
      if (byContext) {
        ctx.cancel();
        co_return Status{};
      }
      co_return std::unexpected(refused);
    };
    // Slow enough that the server is still producing when the stream stops; rows wide enough
    // that the server sends each at once instead of collecting several.
    auto done = RunSync(
        io_, pool->Stream(ctx,
                          "SELECT i, repeat('x', 10000), pg_sleep(CASE WHEN i > 20 THEN 0.1 ELSE 0 "
                          "END) FROM generate_series(1, 1000000) i",
                          {}, std::move(sink)));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(byContext ? pg::errCancelled() : refused));
    EXPECT_EQ(rows, 10u);
    // The connection closes once the server has ended the statement.
    ASSERT_TRUE(RunUntil(
        io_, [&] { return pool->stats().open == 0; }, 5s));
    expectStats(*pool, 0, 0, 0, 0);
    EXPECT_TRUE(RunUntil(
        io_, [&] { return !backendAlive(pid); }, 10s));

    const std::string next = value(*pool, "SELECT pg_backend_pid()");
    EXPECT_NE(next, pid);
    EXPECT_EQ(value(*pool, "SELECT 41 + 1"), "42");
    expectStats(*pool, 1, 1, 0, 0);
  }
}

TEST_F(PgPoolTest, AStatementFailingMidStreamEndsWithItsErrorAfterTheRowsBefore) {
  auto pool = makePool({.maxOpen = 1});
  ASSERT_TRUE(pool);
  const std::string pid = value(*pool, "SELECT pg_backend_pid()");
  Collected got;
  auto done =
      RunSync(io_, pool->Stream(Context(), "SELECT i, 10 / (i - 6) FROM generate_series(1, 10) i",
                                {}, got.sink()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(got.values, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // A failure the server reported leaves the connection clean: it is kept and reused.
  expectStats(*pool, 1, 1, 0, 0);
  EXPECT_EQ(value(*pool, "SELECT pg_backend_pid()"), pid);
}

}  // namespace
}  // namespace quillery

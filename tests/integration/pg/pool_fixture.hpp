#pragma once
// The pool's test fixture: a fresh database per test, pools on the fixture's io_context, and
// statements started in the background.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg/pool.hpp"
#include "support/pg_fixture.hpp"

namespace quillery::pgtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pg::Param;
using pg::Pool;
using pg::PoolSettings;
using pg::Rows;
using testsupport::RunSync;
using testsupport::RunUntil;
using testsupport::sqlValue;

// The outcome of a statement started in the background, for tests that run many at once.
struct Tracked {
  bool done = false;
  std::optional<Result<Rows>> result;
  int order = 0;  // completion order among the statements of one test
};

class PgPoolTest : public testsupport::PgTest {
 protected:
  std::shared_ptr<Pool> makePool(PoolSettings settings = {}, std::string url = {}) {
    auto pool = Pool::Create(io_.get_executor(), url.empty() ? dbUrl() : url, settings);
    if (!pool) {
      ADD_FAILURE() << pool.error().message();
      return nullptr;
    }
    return *pool;
  }

  Result<Rows> query(Pool& pool, std::string_view sql, std::vector<Param> params = {}) {
    return RunSync(io_, pool.Query(Context(), sql, params));
  }
  Result<Rows> exec(Pool& pool, std::string_view sql) {
    return RunSync(io_, pool.Exec(Context(), sql));
  }
  // The first column of the first row, or a failure of the test.
  std::string value(Pool& pool, std::string_view sql, std::vector<Param> params = {}) {
    auto rows = query(pool, sql, std::move(params));
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return {};
    }
    if (rows->size() < 1) {
      ADD_FAILURE() << sql << ": no row";
      return {};
    }
    return std::string(rows->text(0, 0));
  }

  // `hold` is handed to the pool with the statement.
  std::shared_ptr<Tracked> start(std::shared_ptr<Pool> pool, Context ctx, std::string sql,
                                 std::shared_ptr<void> hold = nullptr) {
    auto tracked = std::make_shared<Tracked>();
    asio::co_spawn(io_,
                   track(std::move(pool), std::move(ctx), std::move(sql), std::move(hold), tracked,
                         &finished_),
                   asio::detached);
    return tracked;
  }

  static asio::awaitable<void> track(std::shared_ptr<Pool> pool, Context ctx, std::string sql,
                                     std::shared_ptr<void> hold, std::shared_ptr<Tracked> out,
                                     int* finished) {
    pg::QueryOptions how{.hold = std::move(hold)};  // named: see Store::SearchByKeyword
    auto result = co_await pool->Query(ctx, sql, {}, std::move(how));
    out->result.emplace(std::move(result));
    out->order = ++*finished;
    out->done = true;
  }

  static bool failedWith(const Tracked& t, const Error& err) {
    return t.result && !*t.result && t.result->error().is(err);
  }

  // Polls `done` WITHOUT running the io_context, so the pool sees nothing meanwhile.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Backends the server has for this test's database.
  int serverConnections() {
    return std::stoi(
        sqlValue(adminUrl(),
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dbName() + "'")
            .value_or("-1"));
  }
  bool backendAlive(const std::string& pid) {
    return sqlValue(adminUrl(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "1";
  }
  bool backendActive(const std::string& pid) {
    return sqlValue(adminUrl(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                    " AND state = 'active'") == "1";
  }

  void expectStats(const Pool& pool, size_t open, size_t idle, size_t inUse, size_t waiting) {
    auto s = pool.stats();
    EXPECT_EQ(s.open, open);
    EXPECT_EQ(s.idle, idle);
    EXPECT_EQ(s.inUse, inUse);
    EXPECT_EQ(s.waiting, waiting);
  }

  asio::io_context io_;
  int finished_ = 0;
};

}  // namespace quillery::pgtest

// The connection pool against a real PostgreSQL: statements and their errors, the session
// settings, the limits, cancellation, connections the server drops, and closing.

#include "platform/pg/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/pg/pool_fixture.hpp"
#include "support/pg_fixture.hpp"

namespace quillery {
namespace {

using pgtest::PgPoolTest;
using pgtest::Tracked;
using testsupport::RunSync;
using testsupport::RunUntil;
using testsupport::sqlValue;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using pg::Param;
using pg::Pool;
using pg::PoolSettings;
using pg::Rows;

TEST_F(PgPoolTest, RunsStatementsWithParameterTypesInferredByTheServer) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  auto created = exec(*pool,
                      "CREATE TABLE items (id serial PRIMARY KEY, n int4, big int8, label text, "
                      "note text, at timestamptz); CREATE INDEX ON items (n)");
  ASSERT_TRUE(created) << created.error().message();

  auto inserted = query(*pool,
                        "INSERT INTO items (n, big, label, note, at) VALUES ($1, $2, $3, $4, $5) "
                        "RETURNING id",
                        {"42", "9000000000", "h\xC3\xA9llo \xF0\x9F\x98\x80", std::nullopt,
                         "2024-03-04 05:06:07+00"});
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(inserted->size(), 1);
  EXPECT_EQ(inserted->affected(), 1);

  // $1 compared with an int4 column, $2 a LIMIT (int8): both arrive as text.
  auto rows = query(*pool,
                    "SELECT n, big, label, note, at = $3 AS same_instant FROM items "
                    "WHERE n >= $1 LIMIT $2",
                    {"40", "10", "2024-03-04 05:06:07+00"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  ASSERT_EQ(rows->columns(), 5);
  EXPECT_EQ(rows->columnName(4), "same_instant");
  EXPECT_EQ(rows->text(0, 0), "42");
  EXPECT_EQ(rows->text(0, 1), "9000000000");
  EXPECT_EQ(rows->text(0, 2), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_TRUE(rows->isNull(0, 3));
  EXPECT_FALSE(rows->isNull(0, 2));
  EXPECT_EQ(rows->text(0, 4), "t");

  auto updated = query(*pool, "UPDATE items SET note = $1 WHERE n = $2", {"x", "42"});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->affected(), 1);
  EXPECT_EQ(updated->size(), 0);
  auto none = query(*pool, "DELETE FROM items WHERE n = $1", {"7"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->affected(), 0);

  // The simple protocol returns the last statement's rows.
  auto last = exec(*pool, "SELECT 1; SELECT 2 AS two");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->columnName(0), "two");
  EXPECT_EQ(last->text(0, 0), "2");
  // One connection served everything and is idle again.
  expectStats(*pool, 1, 1, 0, 0);
}

TEST_F(PgPoolTest, LargeParametersAndResultsTravelWhole) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  // Several megabytes each way: more than one socket buffer, so the statement is sent in pieces
  // and the answer arrives over many reads.
  std::string big(8 << 20, 'q');
  big[12345] = 'Z';
  std::vector<Param> params{big};
  std::optional<Result<Rows>> echoed;
  asio::co_spawn(io_, pool->Query(Context(), "SELECT length($1), strpos($1, 'Z'), $1", params),
                 [&](std::exception_ptr, Result<Rows> r) { echoed.emplace(std::move(r)); });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return echoed.has_value(); }, 60s));
  ASSERT_TRUE(*echoed) << echoed->error().message();
  EXPECT_EQ((*echoed)->text(0, 0), std::to_string(big.size()));
  EXPECT_EQ((*echoed)->text(0, 1), "12346");
  EXPECT_TRUE((*echoed)->text(0, 2) == big);

  std::optional<Result<Rows>> many;
  asio::co_spawn(
      io_,
      pool->Query(Context(), "SELECT i, repeat('x', 1000) FROM generate_series(1, 20000) i", {}),
      [&](std::exception_ptr, Result<Rows> r) { many.emplace(std::move(r)); });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return many.has_value(); }, 60s));
  ASSERT_TRUE(*many) << many->error().message();
  ASSERT_EQ((*many)->size(), 20000);
  EXPECT_EQ((*many)->text(19999, 0), "20000");
  EXPECT_EQ((*many)->text(19999, 1).size(), 1000u);
}

TEST_F(PgPoolTest, SessionSettingsAreForcedWhateverTheConnectionStringSays) {
  std::string url = dbUrl();
  if (url.starts_with("postgres")) {
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "options=-c%20datestyle%3DGerman&client_encoding=LATIN1";
  } else {
    url += " options='-c datestyle=German' client_encoding=LATIN1";
  }
  auto pool = makePool({}, url);
  ASSERT_TRUE(pool);
  EXPECT_EQ(value(*pool, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(value(*pool, "SHOW DateStyle"), "ISO, MDY");
  EXPECT_EQ(value(*pool, "SELECT '2024-03-04 05:06:07'::timestamp::text"), "2024-03-04 05:06:07");
  // The time zone stays the server's.
  EXPECT_EQ(value(*pool, "SHOW TimeZone"), sqlValue(adminUrl(), "SHOW TimeZone"));
}

TEST_F(PgPoolTest, StatementErrorsAreOneLineWithSeverityAndSqlstate) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT 1/0", "ERROR: division by zero (SQLSTATE 22012)"},
      {"SELEC 1", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"SELECT * FROM missing_table",
       "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)"},
      {"SELECT $1::int", "ERROR: invalid input syntax for type integer: \"abc\" (SQLSTATE 22P02)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<Param> params;
    if (std::string_view(c.sql).find('$') != std::string_view::npos) params.push_back("abc");
    auto rows = query(*pool, c.sql, params);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), c.message);
  }
  auto simple = exec(*pool, "SELECT 1; SELECT 1/0; SELECT 3");
  ASSERT_FALSE(simple);
  EXPECT_EQ(simple.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  // A failed statement leaves the connection fit for reuse.
  EXPECT_EQ(value(*pool, "SELECT 5"), "5");
  expectStats(*pool, 1, 1, 0, 0);
}

TEST_F(PgPoolTest, EachConnectionPreparesAStatementOnceAndKeepsItThroughFailuresAndDdl) {
  auto pool = makePool(PoolSettings{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(pool);
  const char* kPrepared = "SELECT count(*) FROM pg_prepared_statements";
  EXPECT_EQ(value(*pool, "SELECT 10 / $1::int", {"2"}), "5");
  EXPECT_EQ(value(*pool, "SELECT 10 / $1::int", {"5"}), "2");
  // Failing at execution leaves the statement prepared and the connection usable.
  auto zero = query(*pool, "SELECT 10 / $1::int", {"0"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(value(*pool, "SELECT 10 / $1::int", {"10"}), "1");
  // The division and this count itself: two statements on the one connection, however often run.
  EXPECT_EQ(value(*pool, kPrepared), "2");
  EXPECT_EQ(value(*pool, kPrepared), "2");
  // One planned for each run is not prepared.
  const pg::Param three[] = {"3"};
  for (int i = 0; i < 2; ++i) {
    pg::QueryOptions how{.planEachTime = true};
    auto each = RunSync(io_, pool->Query(Context(), "SELECT 12 / $1::int", three, std::move(how)));
    ASSERT_TRUE(each) << each.error().message();
    EXPECT_EQ(each->text(0, 0), "4");
  }
  EXPECT_EQ(value(*pool, kPrepared), "2");

  // A table dropped and made again under a prepared statement is planned afresh.
  ASSERT_TRUE(exec(*pool, "CREATE TABLE p (a int4)"));
  ASSERT_TRUE(query(*pool, "INSERT INTO p VALUES ($1)", {"7"}));
  EXPECT_EQ(value(*pool, "SELECT sum(a) FROM p"), "7");
  ASSERT_TRUE(exec(*pool, "DROP TABLE p; CREATE TABLE p (a int4)"));
  ASSERT_TRUE(query(*pool, "INSERT INTO p VALUES ($1)", {"8"}));
  EXPECT_EQ(value(*pool, "SELECT sum(a) FROM p"), "8");
  expectStats(*pool, 1, 1, 0, 0);
}

// A prepared statement is planned once for any values, from its first run on; one planned each time
// is planned for its own values, and the session keeps generic plans after it, failed or not.
TEST_F(PgPoolTest, PreparedStatementsKeepOnePlanAndOnesPlannedEachTimeGetTheirOwn) {
  auto pool = makePool(PoolSettings{.maxOpen = 1, .maxIdle = 1});
  ASSERT_TRUE(pool);
  EXPECT_EQ(value(*pool, "SELECT 10 / $1::int", {"2"}), "5");
  EXPECT_EQ(value(*pool, "SELECT 10 / $1::int", {"5"}), "2");
  EXPECT_EQ(value(*pool,
                  "SELECT generic_plans || '/' || custom_plans FROM pg_prepared_statements "
                  "WHERE statement = 'SELECT 10 / $1::int'"),
            "2/0");

  auto planEachTime = [&](const char* sql, const char* param) {
    const pg::Param params[] = {param};
    pg::QueryOptions how{.planEachTime = true};
    return RunSync(io_, pool->Query(Context(), sql, params, std::move(how)));
  };
  auto own = planEachTime("SELECT current_setting('plan_cache_mode') || $1::text", "!");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->text(0, 0), "force_custom_plan!");
  EXPECT_EQ(value(*pool, "SHOW plan_cache_mode"), "force_generic_plan");
  auto failed = planEachTime("SELECT 1 / $1::int", "0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(value(*pool, "SHOW plan_cache_mode"), "force_generic_plan");
  expectStats(*pool, 1, 1, 0, 0);
}

TEST_F(PgPoolTest, TextWithByteZeroIsRefusedNotCutShort) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  auto created = exec(*pool, "CREATE TABLE t (body text, n int4, u uuid)");
  ASSERT_TRUE(created) << created.error().message();

  using namespace std::string_view_literals;
  struct Case {
    const char* sql;
    std::string_view value;
  };
  // libpq would pass "ab" for the first; the other two have the exact size of an int4's and a
  // uuid's binary form, which a binary parameter of an inferred type would be read as.
  const Case cases[] = {
      {"INSERT INTO t (body) VALUES ($1)", "ab\0cd"sv},
      {"INSERT INTO t (n) VALUES ($1)", "\x01\0\0\0"sv},
      {"INSERT INTO t (u) VALUES ($1)",
       "0123456\0"
       "89abcdef"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = query(*pool, c.sql, {c.value});
    EXPECT_FALSE(rows);
  }
  auto text = query(*pool, cases[0].sql, {cases[0].value});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");
  EXPECT_EQ(value(*pool, "SELECT count(*) FROM t"), "0");

  auto statement = query(*pool, "SELECT 1\0; DROP TABLE t"sv);
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message(), "statement text contains a NUL byte");
  EXPECT_EQ(value(*pool, "SELECT count(*) FROM t"), "0");
}

TEST_F(PgPoolTest, ConnectionFailuresAreOneClearLineWithoutThePassword) {
  // A port nobody listens on: bind one, then let it go.
  unsigned short freePort = 0;
  {
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = probe.local_endpoint().port();
  }
  const std::string secret = "s3cr3t-Pa55";
  struct Case {
    std::string url;
    std::string expected;  // a part of the message
  };
  const Case cases[] = {
      {"postgres://quillery:" + secret + "@127.0.0.1:" + std::to_string(freePort) + "/x",
       "Connection refused"},
      {testsupport::withDatabase(adminUrl(), "quillery_no_such_db"),
       "database \"quillery_no_such_db\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto pool = makePool({}, c.url);
    ASSERT_TRUE(pool);
    auto pinged = RunSync(io_, pool->Ping(Context()));
    ASSERT_FALSE(pinged);
    const std::string& text = pinged.error().message();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with(" ")) << text;
    expectStats(*pool, 0, 0, 0, 0);
  }

  // libpq quotes the offending piece of an unparsable string, password included.
  const std::string unparsable[] = {
      "postgres://quillery:%zz" + secret + "@127.0.0.1/x",
      "host=127.0.0.1 password=" + secret + " stray",
  };
  for (const std::string& conninfo : unparsable) {
    SCOPED_TRACE(conninfo);
    auto pool = Pool::Create(io_.get_executor(), conninfo);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message().find(secret), std::string::npos) << pool.error().message();
    EXPECT_EQ(pool.error().message().find('\n'), std::string::npos);
  }
}

TEST_F(PgPoolTest, TwentySixthCallerWaitsUntilAConnectionIsGivenBack) {
  auto pool = makePool();  // 25 open at most
  ASSERT_TRUE(pool);
  Context holders;
  std::vector<std::shared_ptr<Tracked>> held;
  for (int i = 0; i < 24; ++i) held.push_back(start(pool, holders, "SELECT pg_sleep(60)"));
  auto shortOne = start(pool, Context(), "SELECT pg_sleep(0.5)");
  ASSERT_TRUE(RunUntil(
      io_, [&] { return pool->stats().inUse == 25; }, 30s));

  auto late = start(pool, Context(), "SELECT 26");
  ASSERT_TRUE(RunUntil(io_, [&] { return pool->stats().waiting == 1; }));
  expectStats(*pool, 25, 0, 25, 1);
  EXPECT_EQ(serverConnections(), 25);

  ASSERT_TRUE(RunUntil(
      io_, [&] { return late->done; }, 30s));
  ASSERT_TRUE(shortOne->done);
  EXPECT_TRUE(*shortOne->result) << shortOne->result->error().message();
  ASSERT_TRUE(*late->result) << late->result->error().message();
  EXPECT_EQ(late->result->value().text(0, 0), "26");
  EXPECT_GT(late->order, shortOne->order);
  for (auto& h : held) EXPECT_FALSE(h->done);
  expectStats(*pool, 25, 1, 24, 0);

  holders.cancel();
  ASSERT_TRUE(RunUntil(io_, [&] {
    for (auto& h : held) {
      if (!h->done) return false;
    }
    return true;
  }));
  for (auto& h : held) EXPECT_TRUE(failedWith(*h, pg::errCancelled()));
  // Their connections close once the server has ended their statements.
  ASSERT_TRUE(RunUntil(
      io_, [&] { return pool->stats().inUse == 0; }, 5s));
  expectStats(*pool, 1, 1, 0, 0);
}

TEST_F(PgPoolTest, CancelledWaiterEndsAtOnceAndTheQueueGoesOn) {
  auto pool = makePool({.maxOpen = 1});
  ASSERT_TRUE(pool);
  Context holder;
  auto held = start(pool, holder, "SELECT pg_sleep(60)");
  ASSERT_TRUE(RunUntil(io_, [&] { return pool->stats().inUse == 1; }));

  Context first;
  auto firstWaiter = start(pool, first, "SELECT 1");
  auto secondWaiter = start(pool, Context(), "SELECT 2");
  ASSERT_TRUE(RunUntil(io_, [&] { return pool->stats().waiting == 2; }));

  first.cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return firstWaiter->done; }));
  ASSERT_TRUE(failedWith(*firstWaiter, pg::errCancelled()));
  EXPECT_EQ(firstWaiter->result->error().message(), "operation cancelled");
  EXPECT_FALSE(held->done);
  EXPECT_FALSE(secondWaiter->done);
  expectStats(*pool, 1, 0, 1, 1);

  // The cancelled statement's connection is dropped; its slot goes to the next waiter.
  holder.cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return secondWaiter->done; }));
  EXPECT_TRUE(failedWith(*held, pg::errCancelled()));
  ASSERT_TRUE(*secondWaiter->result) << secondWaiter->result->error().message();
  EXPECT_EQ(secondWaiter->result->value().text(0, 0), "2");
  expectStats(*pool, 1, 1, 0, 0);
}

TEST_F(PgPoolTest, AtMostMaxIdleConnectionsRemainAfterABurst) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  std::vector<std::shared_ptr<Tracked>> burst;
  // Long enough for the pool to grow to 12 (one more each 10 ms without progress) before the
  // first ones finish, even in a sanitizer build.
  for (int i = 0; i < 12; ++i) burst.push_back(start(pool, Context(), "SELECT pg_sleep(1.5)"));
  ASSERT_TRUE(RunUntil(io_, [&] { return pool->stats().open == 12; }));
  ASSERT_TRUE(RunUntil(io_, [&] { return finished_ == 12; }));
  for (auto& b : burst) EXPECT_TRUE(*b->result) << b->result->error().message();
  expectStats(*pool, 5, 5, 0, 0);
  // The seven others are closed on the server side too.
  EXPECT_TRUE(RunUntil(io_, [&] { return serverConnections() == 5; }));
}

// Short statements beyond the idle limit wait for a connection coming back instead of opening
// one that the idle limit would close again at the next lull.
TEST_F(PgPoolTest, ShortStatementsQueueForReturningConnectionsInsteadOfOpeningMore) {
  auto pool = makePool({.growAfter = 60s});
  ASSERT_TRUE(pool);
  std::vector<std::shared_ptr<Tracked>> burst;
  for (int i = 0; i < 60; ++i) burst.push_back(start(pool, Context(), "SELECT pg_sleep(0.02)"));
  size_t mostOpen = 0;
  size_t mostWaiting = 0;
  ASSERT_TRUE(RunUntil(
      io_,
      [&] {
        mostOpen = std::max(mostOpen, pool->stats().open);
        mostWaiting = std::max(mostWaiting, pool->stats().waiting);
        return finished_ == 60;
      },
      30s));
  EXPECT_EQ(mostOpen, 5u);
  EXPECT_EQ(mostWaiting, 55u);
  for (auto& b : burst) EXPECT_TRUE(*b->result) << b->result->error().message();
  expectStats(*pool, 5, 5, 0, 0);
  EXPECT_EQ(serverConnections(), 5);
}

// When every connection in use is held by a long statement, the pool grows past the idle limit
// one connection per quiet interval; a statement given back stops the growth.
TEST_F(PgPoolTest, PoolGrowsOnlyWhileConnectionsInUseMakeNoProgress) {
  auto pool = makePool({.maxOpen = 8, .growAfter = 200ms});
  ASSERT_TRUE(pool);
  Context holders;
  std::vector<std::shared_ptr<Tracked>> held;
  for (int i = 0; i < 7; ++i) held.push_back(start(pool, holders, "SELECT pg_sleep(60)"));
  ASSERT_TRUE(RunUntil(io_, [&] { return pool->stats().inUse == 5; }));
  EXPECT_EQ(pool->stats().waiting, 2u);
  ASSERT_TRUE(RunUntil(
      io_, [&] { return pool->stats().inUse == 7; }, 30s));
  expectStats(*pool, 7, 0, 7, 0);

  auto quick = start(pool, Context(), "SELECT 9");
  ASSERT_TRUE(RunUntil(
      io_, [&] { return quick->done; }, 30s));
  ASSERT_TRUE(*quick->result) << quick->result->error().message();
  expectStats(*pool, 8, 1, 7, 0);

  holders.cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return finished_ == 8; }));
  for (auto& h : held) EXPECT_TRUE(failedWith(*h, pg::errCancelled()));
}

TEST_F(PgPoolTest, ExpiredConnectionIsRenewed) {
  auto pool = makePool({.maxLifetime = 300ms});
  ASSERT_TRUE(pool);
  std::string first = value(*pool, "SELECT pg_backend_pid()");
  std::this_thread::sleep_for(350ms);
  // Expired while idle: skipped and closed, a new one opened.
  std::string second = value(*pool, "SELECT pg_backend_pid()");
  EXPECT_NE(first, second);
  expectStats(*pool, 1, 1, 0, 0);
  EXPECT_TRUE(RunUntil(io_, [&] { return !backendAlive(first); }));

  // Expired while in use: closed when given back.
  std::string third = value(*pool, "SELECT pg_backend_pid() FROM pg_sleep(0.4)");
  EXPECT_EQ(second, third);
  expectStats(*pool, 0, 0, 0, 0);
  EXPECT_TRUE(RunUntil(io_, [&] { return !backendAlive(third); }));
}

TEST_F(PgPoolTest, TerminatedBackendIsNotReused) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  std::vector<std::shared_ptr<Tracked>> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(start(pool, Context(), "SELECT pg_backend_pid() FROM pg_sleep(0.2)"));
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return finished_ == 3; }));
  expectStats(*pool, 3, 3, 0, 0);
  std::vector<std::string> pids;
  for (auto& t : three) pids.emplace_back(t->result->value().text(0, 0));

  // As in a server restart: every idle connection's backend goes away.
  for (auto& pid : pids) sqlValue(adminUrl(), "SELECT pg_terminate_backend(" + pid + ")");
  ASSERT_TRUE(RunUntil(io_, [&] { return serverConnections() == 0; }));
  // The idle watch notices without any statement being run.
  EXPECT_TRUE(RunUntil(io_, [&] { return pool->stats().open == 0; }));
  std::string fresh = value(*pool, "SELECT pg_backend_pid()");
  EXPECT_EQ(std::find(pids.begin(), pids.end(), fresh), pids.end());

  // Terminated while nothing runs the io_context: found dead when taken, and skipped.
  sqlValue(adminUrl(), "SELECT pg_terminate_backend(" + fresh + ")");
  ASSERT_TRUE(eventually([&] { return serverConnections() == 0; }));
  expectStats(*pool, 1, 1, 0, 0);
  std::string another = value(*pool, "SELECT pg_backend_pid()");
  EXPECT_NE(another, fresh);
  expectStats(*pool, 1, 1, 0, 0);
}

TEST_F(PgPoolTest, StatementCancelledMidwayEndsAndThePoolStaysHealthy) {
  auto pool = makePool({.maxOpen = 1});
  ASSERT_TRUE(pool);
  std::string pid = value(*pool, "SELECT pg_backend_pid()");

  Context ctx;
  auto sleeping = start(pool, ctx, "SELECT pg_sleep(10)");
  ASSERT_TRUE(RunUntil(io_, [&] { return backendActive(pid); }));
  ctx.cancel();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return sleeping->done; }, 2s));
  ASSERT_TRUE(failedWith(*sleeping, pg::errCancelled()));
  EXPECT_EQ(sleeping->result->error().message(), "operation cancelled");
  // Its connection is never handed out again: it is closed once the server has ended the
  // statement.
  ASSERT_TRUE(RunUntil(
      io_, [&] { return pool->stats().open == 0; }, 5s));
  expectStats(*pool, 0, 0, 0, 0);
  // The server really stopped the statement (a dropped connection alone would not stop a sleeping
  // backend before the ten seconds are over).
  EXPECT_TRUE(RunUntil(
      io_, [&] { return !backendAlive(pid); }, 5s));

  std::string next = value(*pool, "SELECT pg_backend_pid()");
  EXPECT_NE(next, pid);
  EXPECT_FALSE(next.empty());
}

// A statement whose caller left keeps its place in the pool until the server has ended it, so the
// pool's limit bounds what the server works on for it, however many callers come and go. What the
// caller handed over with it is kept as long.
TEST_F(PgPoolTest, AnAbandonedStatementHoldsItsPlaceUntilTheServerHasEndedIt) {
  auto pool = makePool({.maxOpen = 1});
  ASSERT_TRUE(pool);
  auto released = std::make_shared<bool>(false);
  // A pattern match the server does not interrupt while it works through its one text.
  Context ctx;
  auto costly =
      start(pool, ctx, "SELECT repeat('a', 1000000) LIKE '%' || repeat('a', 1000) || 'b%'",
            std::shared_ptr<void>(nullptr, [released](void*) { *released = true; }));
  const std::string active = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dbName() +
                             "' AND state = 'active' AND pid <> pg_backend_pid()";
  const std::string running = active + " AND query LIKE '%repeat(%'";
  ASSERT_TRUE(RunUntil(
      io_, [&] { return sqlValue(adminUrl(), running) == "1"; }, 5s));
  ctx.cancel();
  // The caller is answered at once.
  ASSERT_TRUE(RunUntil(
      io_, [&] { return costly->done; }, 1s));
  EXPECT_TRUE(failedWith(*costly, pg::errCancelled()));
  // What was handed over with it is let go no sooner than the server ends the statement (seen in
  // this order, a hold already let go means the statement has already ended).
  const bool letGo = *released;
  if (letGo) {
    EXPECT_EQ(sqlValue(adminUrl(), running), "0");
  }

  // The next statement gets a connection only once the server is done with the abandoned one.
  EXPECT_EQ(value(*pool, active), "0");
  EXPECT_TRUE(*released);
  expectStats(*pool, 1, 1, 0, 0);
  // A statement that completes lets go of its hold when it is answered.
  auto answered = std::make_shared<bool>(false);
  auto quick = start(pool, Context(), "SELECT 1",
                     std::shared_ptr<void>(nullptr, [answered](void*) { *answered = true; }));
  ASSERT_TRUE(RunUntil(io_, [&] { return quick->done; }, 5s));
  EXPECT_TRUE(*answered);

  // Closing the pool does not wait for the server to end an abandoned statement.
  Context again;
  auto second =
      start(pool, again, "SELECT repeat('a', 1000000) LIKE '%' || repeat('a', 1000) || 'b%'");
  ASSERT_TRUE(RunUntil(io_, [&] { return sqlValue(adminUrl(), running) == "1"; }, 5s));
  again.cancel();
  ASSERT_TRUE(RunUntil(io_, [&] { return second->done; }, 1s));
  pool->Close();
  EXPECT_TRUE(RunUntil(
      io_, [&] { return pool->stats().open == 0; }, 200ms));
}

TEST_F(PgPoolTest, CancellingAConnectAbortsIt) {
  // A server that accepts TCP connections (the kernel does, from the backlog) and never answers.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto pool = makePool(
      {}, "postgres://quillery@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x");
  ASSERT_TRUE(pool);
  Context ctx;
  auto pinging = start(pool, ctx, "SELECT 1");
  EXPECT_FALSE(RunUntil(
      io_, [&] { return pinging->done; }, 200ms));
  expectStats(*pool, 1, 0, 0, 0);
  ctx.cancel();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return pinging->done; }, 2s));
  EXPECT_TRUE(failedWith(*pinging, pg::errCancelled()));
  expectStats(*pool, 0, 0, 0, 0);

  // A context cancelled beforehand opens nothing.
  auto early = RunSync(io_, pool->Ping(ctx));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(pg::errCancelled()));
  expectStats(*pool, 0, 0, 0, 0);
}

TEST_F(PgPoolTest, CloseClosesIdleAtOnceInUseOnReturnAndRefusesNewWork) {
  auto pool = makePool({.maxOpen = 2});
  ASSERT_TRUE(pool);
  auto a = start(pool, Context(), "SELECT 1 FROM pg_sleep(0.2)");
  auto b = start(pool, Context(), "SELECT 1 FROM pg_sleep(0.2)");
  ASSERT_TRUE(RunUntil(io_, [&] { return a->done && b->done; }));
  expectStats(*pool, 2, 2, 0, 0);

  auto running = start(pool, Context(), "SELECT 'finished' FROM pg_sleep(0.5)");
  auto alsoRunning = start(pool, Context(), "SELECT 1 FROM pg_sleep(0.5)");
  auto waiter = start(pool, Context(), "SELECT 3");
  ASSERT_TRUE(RunUntil(io_, [&] { return pool->stats().waiting == 1; }));
  expectStats(*pool, 2, 0, 2, 1);

  pool->Close();
  // No idle ones to close here; the waiter is refused at once, the statements go on.
  ASSERT_TRUE(RunUntil(io_, [&] { return waiter->done; }));
  ASSERT_TRUE(failedWith(*waiter, pg::errClosed()));
  EXPECT_EQ(waiter->result->error().message(), "connection pool is closed");
  EXPECT_FALSE(running->done);
  ASSERT_TRUE(RunUntil(io_, [&] { return running->done && alsoRunning->done; }));
  ASSERT_TRUE(*running->result) << running->result->error().message();
  EXPECT_EQ(running->result->value().text(0, 0), "finished");
  expectStats(*pool, 0, 0, 0, 0);
  EXPECT_TRUE(RunUntil(io_, [&] { return serverConnections() == 0; }));

  auto refused = query(*pool, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(pg::errClosed()));
  auto ping = RunSync(io_, pool->Ping(Context()));
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().is(pg::errClosed()));
  pool->Close();

  // Idle connections are closed at once.
  auto other = makePool();
  ASSERT_TRUE(other);
  ASSERT_TRUE(RunSync(io_, other->Ping(Context())));
  expectStats(*other, 1, 1, 0, 0);
  other->Close();
  expectStats(*other, 0, 0, 0, 0);
  EXPECT_TRUE(RunUntil(io_, [&] { return serverConnections() == 0; }));
}

}  // namespace
}  // namespace quillery

// Transactions on a leased connection, against a real PostgreSQL: what they commit, that a
// connection never goes back to the idle set inside one, and the pool's mode for a pooler that
// lends server connections per transaction.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "integration/pg/pool_fixture.hpp"
#include "platform/pg/pool.hpp"
#include "support/pg_fixture.hpp"

namespace quillery {
namespace {

using pgtest::PgPoolTest;
using testsupport::RunSync;
using testsupport::RunUntil;
using testsupport::sqlValue;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using pg::Param;
using pg::Transaction;

class PgTransactionTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testsupport::runSql(dbUrl(), "CREATE TABLE t (v text)");
  }

  Transaction begin(pg::Pool& pool, std::string_view then = {}) {
    auto tx = RunSync(io_, pool.Begin(Context(), then));
    if (!tx) throw std::runtime_error("BEGIN failed: " + tx.error().message());
    return std::move(*tx);
  }
  Result<pg::Rows> insert(Transaction& tx, const std::string& v, Context ctx = Context()) {
    const std::vector<Param> params{v};
    return RunSync(io_, tx.Query(std::move(ctx), "INSERT INTO t VALUES ($1)", params));
  }
  std::string stored() {
    std::string out;
    for (const auto& row : testsupport::runSql(dbUrl(), "SELECT v FROM t ORDER BY v"))
      out += *row[0] + ";";
    return out;
  }
};

TEST_F(PgTransactionTest, CommitKeepsAndRollbackUndoesAndTheConnectionIsReused) {
  auto pool = makePool({.maxOpen = 1});
  ASSERT_TRUE(pool);
  {
    Transaction tx = begin(*pool);
    ASSERT_TRUE(insert(tx, "undone"));
    // Not visible outside before it ends.
    EXPECT_EQ(stored(), "");
    ASSERT_TRUE(RunSync(io_, tx.Rollback(Context())));
    EXPECT_FALSE(tx.active());
  }
  expectStats(*pool, 1, 1, 0, 0);
  {
    Transaction tx = begin(*pool);
    ASSERT_TRUE(insert(tx, "a"));
    ASSERT_TRUE(insert(tx, "b"));
    ASSERT_TRUE(RunSync(io_, tx.Commit(Context())));
    auto after = RunSync(io_, tx.Query(Context(), "SELECT 1", {}));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(pg::errTransactionOver()));
  }
  EXPECT_EQ(stored(), "a;b;");
  expectStats(*pool, 1, 1, 0, 0);
  EXPECT_EQ(value(*pool, "SELECT count(*) FROM t"), "2");
}

// However a transaction ends without Commit or Rollback, its connection is closed (the server then
// undoes the transaction) instead of being handed to the next caller inside it.
TEST_F(PgTransactionTest, ATransactionEndedAnyOtherWayClosesItsConnectionAndLeavesNothing) {
  enum class End { Dropped, FailedStatement, CancelledBefore, CancelledMidway };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"dropped without commit", End::Dropped},
      {"a statement failed", End::FailedStatement},
      {"cancelled before a statement", End::CancelledBefore},
      {"cancelled in the middle of a statement", End::CancelledMidway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool({.maxOpen = 1});
    ASSERT_TRUE(pool);
    std::string pid;
    {
      Transaction tx = begin(*pool);
      auto backend = RunSync(io_, tx.Query(Context(), "SELECT pg_backend_pid()", {}));
      ASSERT_TRUE(backend);
      pid = std::string(backend->text(0, 0));
      ASSERT_TRUE(insert(tx, c.name));
      expectStats(*pool, 1, 0, 1, 0);
      if (c.end == End::FailedStatement) {
        auto failed = RunSync(io_, tx.Query(Context(), "SELECT 1 / 0", {}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().sqlstate(), "22012");
        EXPECT_FALSE(tx.active());
        // Nothing more runs in it.
        auto more = insert(tx, "after the failure");
        ASSERT_FALSE(more);
        EXPECT_TRUE(more.error().is(pg::errTransactionOver()));
      } else if (c.end == End::CancelledBefore) {
        Context ctx;
        ctx.cancel();
        auto cancelled = insert(tx, "never", ctx);
        ASSERT_FALSE(cancelled);
        EXPECT_TRUE(cancelled.error().is(pg::errCancelled()));
        EXPECT_FALSE(tx.active());
      } else if (c.end == End::CancelledMidway) {
        Context ctx;
        std::optional<Result<pg::Rows>> sleeping;
        asio::co_spawn(io_, tx.Query(ctx, "SELECT pg_sleep(10)", {}),
                       [&](std::exception_ptr, Result<pg::Rows> r) { sleeping.emplace(r); });
        ASSERT_TRUE(RunUntil(io_, [&] { return backendActive(pid); }));
        ctx.cancel();
        ASSERT_TRUE(RunUntil(
            io_, [&] { return sleeping.has_value(); }, 2s));
        ASSERT_FALSE(*sleeping);
        EXPECT_TRUE(sleeping->error().is(pg::errCancelled()));
      }
    }
    // A cancelled statement's connection closes once the server has ended the statement.
    ASSERT_TRUE(RunUntil(
        io_, [&] { return pool->stats().open == 0; }, 5s));
    expectStats(*pool, 0, 0, 0, 0);
    EXPECT_TRUE(RunUntil(
        io_, [&] { return !backendAlive(pid); }, 5s));
    EXPECT_EQ(stored(), "");
    // The pool goes on with a fresh connection.
    EXPECT_NE(value(*pool, "SELECT pg_backend_pid()"), pid);
  }
}

// BEGIN and the statements given with it travel as one exchange, so a transaction can start out
// holding a lock; a second one waits for it, in order, and its wait can be cancelled.
TEST_F(PgTransactionTest, ATransactionCanBeginHoldingALockOthersWaitFor) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  const std::string lock = "SELECT pg_advisory_xact_lock(7, 42)";
  Transaction first = begin(*pool, lock);

  std::optional<Result<Transaction>> second;
  asio::co_spawn(io_, pool->Begin(Context(), lock),
                 [&](std::exception_ptr, Result<Transaction> r) { second.emplace(std::move(r)); });
  Context ctx;
  std::optional<Result<Transaction>> third;
  asio::co_spawn(io_, pool->Begin(ctx, lock),
                 [&](std::exception_ptr, Result<Transaction> r) { third.emplace(std::move(r)); });
  ASSERT_TRUE(RunUntil(io_, [&] { return testsupport::lockWaiters(adminUrl(), dbName()) == 2; }));
  EXPECT_FALSE(second.has_value());

  ctx.cancel();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return third.has_value(); }, 2s));
  ASSERT_FALSE(*third);
  EXPECT_TRUE(third->error().is(pg::errCancelled()));
  EXPECT_TRUE(RunUntil(io_, [&] { return testsupport::lockWaiters(adminUrl(), dbName()) == 1; }));

  ASSERT_TRUE(insert(first, "first"));
  ASSERT_TRUE(RunSync(io_, first.Commit(Context())));
  ASSERT_TRUE(RunUntil(io_, [&] { return second.has_value(); }));
  ASSERT_TRUE(*second) << (*second).error().message();
  ASSERT_TRUE(insert(**second, "second"));
  ASSERT_TRUE(RunSync(io_, (*second)->Commit(Context())));
  EXPECT_EQ(stored(), "first;second;");
}

// A lazy transaction sends nothing until its first statement, which goes out together with BEGIN
// and the opening (here a lock, its keys as parameters); its last statement can take COMMIT along.
// Others wait for the lock in order, and the connection goes back to the idle set afterwards.
TEST_F(PgTransactionTest, ALazyTransactionBeginsWithItsFirstStatementAndCommitsWithItsLast) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  const pg::Opening lock{"SELECT pg_advisory_xact_lock($1, $2)", {"7", "42"}};
  Transaction first = pool->BeginLazily(lock);
  EXPECT_TRUE(first.active());
  expectStats(*pool, 0, 0, 0, 0);  // nothing sent yet
  ASSERT_TRUE(insert(first, "a"));
  EXPECT_EQ(stored(), "");

  std::optional<Result<pg::Rows>> second;
  Transaction waiting = pool->BeginLazily(lock);
  const std::vector<Param> c{"c"};
  asio::co_spawn(io_, waiting.QueryAndCommit(Context(), "INSERT INTO t VALUES ($1)", c),
                 [&](std::exception_ptr, Result<pg::Rows> r) { second.emplace(std::move(r)); });
  ASSERT_TRUE(RunUntil(io_, [&] { return testsupport::lockWaiters(adminUrl(), dbName()) == 1; }));

  const std::vector<Param> b{"b"};
  auto last =
      RunSync(io_, first.QueryAndCommit(Context(), "INSERT INTO t VALUES ($1) RETURNING v", b));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->text(0, 0), "b");
  EXPECT_FALSE(first.active());
  ASSERT_TRUE(RunUntil(io_, [&] { return second.has_value(); }));
  ASSERT_TRUE(*second) << second->error().message();
  EXPECT_FALSE(waiting.active());
  EXPECT_EQ(stored(), "a;b;c;");
  expectStats(*pool, 2, 2, 0, 0);
  EXPECT_EQ(value(*pool, "SELECT count(*) FROM t"), "3");
}

// Where a lazy transaction fails decides what its caller may do next: before its first statement
// ran (BEGIN, the opening, the caller gone while it waited for the lock) or at that statement.
// Either way nothing of it stays and its connection is not reused.
TEST_F(PgTransactionTest, ALazyTransactionTellsWhetherItFailedBeforeItsFirstStatement) {
  struct Case {
    const char* name;
    const char* opening;
    const char* statement;
    bool commit;
    bool cancelWhileLocked;
    bool failedToBegin;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"the opening fails", "SELECT 1 / ($1::int - $2::int)", "INSERT INTO t VALUES ('x')", false,
       false, true, "22012"},
      {"the statement fails", "SELECT pg_advisory_xact_lock($1, $2)",
       "INSERT INTO nowhere VALUES (1)", false, false, false, "42P01"},
      {"the statement fails before COMMIT", "SELECT pg_advisory_xact_lock($1, $2)",
       "INSERT INTO t SELECT 'x' FROM generate_series(1, 2) g WHERE 1 / (g - 2) = 0", true, false,
       false, "22012"},
      {"cancelled while waiting for the lock", "SELECT pg_advisory_xact_lock($1, $2)",
       "INSERT INTO t VALUES ('x')", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool();
    ASSERT_TRUE(pool);
    std::optional<Transaction> holder;
    if (c.cancelWhileLocked) holder.emplace(begin(*pool, "SELECT pg_advisory_xact_lock(3, 3)"));
    Transaction tx = pool->BeginLazily(pg::Opening{c.opening, {"3", "3"}});
    Context ctx;
    std::optional<Result<pg::Rows>> outcome;
    const std::vector<Param> none;
    if (c.commit) {
      asio::co_spawn(
          io_, tx.QueryAndCommit(ctx, c.statement, none),
          [&](std::exception_ptr, Result<pg::Rows> r) { outcome.emplace(std::move(r)); });
    } else {
      asio::co_spawn(
          io_, tx.Query(ctx, c.statement, none),
          [&](std::exception_ptr, Result<pg::Rows> r) { outcome.emplace(std::move(r)); });
    }
    if (c.cancelWhileLocked) {
      ASSERT_TRUE(
          RunUntil(io_, [&] { return testsupport::lockWaiters(adminUrl(), dbName()) == 1; }));
      ctx.cancel();
    }
    ASSERT_TRUE(RunUntil(io_, [&] { return outcome.has_value(); }));
    ASSERT_FALSE(*outcome);
    if (c.cancelWhileLocked) {
      EXPECT_TRUE(outcome->error().is(pg::errCancelled()));
    } else {
      EXPECT_EQ(outcome->error().sqlstate(), c.sqlstate);
    }
    EXPECT_EQ(tx.failedToBegin(), c.failedToBegin);
    EXPECT_FALSE(tx.active());
    if (holder) {
      ASSERT_TRUE(RunSync(io_, holder->Rollback(Context())));
    }
    ASSERT_TRUE(RunUntil(
        io_, [&] { return pool->stats().inUse == 0 && pool->stats().open == pool->stats().idle; },
        5s));
    EXPECT_EQ(stored(), "");
  }
}

// Behind a pooler that lends a server connection per transaction, nothing may be left on a
// session: no statement is prepared, and the date style is sent as a startup parameter (the
// pooler refuses server options) that still wins over the database's own setting.
TEST_F(PgTransactionTest, TransactionPoolingPreparesNothingAndStillForcesTheDateStyle) {
  testsupport::runSql(adminUrl(), "ALTER DATABASE " + dbName() + " SET datestyle = 'German'");
  for (bool pooling : {false, true}) {
    SCOPED_TRACE(pooling ? "transaction pooling" : "default");
    auto pool = makePool({.maxOpen = 1, .transactionPooling = pooling});
    ASSERT_TRUE(pool);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(value(*pool, "SELECT 10 / $1::int", {"2"}), "5");
    Transaction tx = begin(*pool);
    ASSERT_TRUE(insert(tx, pooling ? "p" : "d"));
    ASSERT_TRUE(RunSync(io_, tx.Commit(Context())));
    Transaction lazy = pool->BeginLazily(pg::Opening{"SELECT $1::int", {"1"}});
    const std::vector<Param> v{"lazy"};
    ASSERT_TRUE(RunSync(io_, lazy.QueryAndCommit(Context(), "INSERT INTO t VALUES ($1)", v)));
    EXPECT_EQ(value(*pool, "SELECT count(*) FROM pg_prepared_statements"), pooling ? "0" : "4");
    EXPECT_EQ(value(*pool, "SHOW DateStyle"), "ISO, MDY");
    EXPECT_EQ(value(*pool, "SELECT '2024-03-04 05:06:07'::timestamp::text"), "2024-03-04 05:06:07");
    // Unprepared, every statement is planned for its values.
    EXPECT_EQ(value(*pool, "SHOW plan_cache_mode"), pooling ? "auto" : "force_generic_plan");
  }
}

// Behind such a pooler no session may carry the statement timeout either: every transaction the
// pool begins sets it for itself, with or without statements sent along with BEGIN, and it ends
// with the transaction. A statement standing alone runs under the server's own setting.
TEST_F(PgTransactionTest, TransactionPoolingBoundsEveryTransactionItBeginsAndNoSession) {
  testsupport::runSql(adminUrl(), "ALTER DATABASE " + dbName() + " SET statement_timeout = '7s'");
  auto pool = makePool({.maxOpen = 1, .statementTimeout = 300ms, .transactionPooling = true});
  ASSERT_TRUE(pool);
  EXPECT_EQ(value(*pool, "SHOW statement_timeout"), "7s");
  {
    Transaction lazy =
        pool->BeginLazily(pg::Opening{"SELECT pg_advisory_xact_lock($1, $2)", {"1", "2"}});
    auto shown = RunSync(io_, lazy.Query(Context(), "SHOW statement_timeout", {}));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(0, 0), "300ms");
    ASSERT_TRUE(RunSync(io_, lazy.Commit(Context())));
  }
  for (std::string_view then : {"", "SELECT pg_advisory_xact_lock(1, 2)"}) {
    SCOPED_TRACE(then);
    Transaction tx = begin(*pool, then);
    auto shown = RunSync(io_, tx.Query(Context(), "SHOW statement_timeout", {}));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(0, 0), "300ms");
    auto slow = RunSync(io_, tx.Query(Context(), "SELECT pg_sleep(5)", {}));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().sqlstate(), "57014");
    EXPECT_FALSE(tx.active());
    EXPECT_EQ(value(*pool, "SHOW statement_timeout"), "7s");
  }
}

}  // namespace
}  // namespace quillery

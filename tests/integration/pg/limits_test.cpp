// What one caller may cost the database and the process: a statement's time on the server, a
// connection attempt's time, and the threads that cancelling statements takes.

#include <dirent.h>

#include <boost/asio/ip/tcp.hpp>

#include "integration/pg/pool_fixture.hpp"
#include "platform/pg/connection.hpp"

namespace quillery::pgtest {
namespace {

// Each thread of the process has one entry in this directory, and the dot check skips "." and
// "..". A result of 0 means it could not be opened, as the calling thread is otherwise counted.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST_F(PgPoolTest, EveryConnectionBoundsTheTimeOfItsStatements) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::string shown;
  };
  // PostgreSQL shows a timeout of zero, meaning no limit, as "0" without a unit.
  for (const Case& c : {Case{300ms, "300ms"}, Case{0ms, "0"}}) {
    SCOPED_TRACE(c.shown);
    auto pool = makePool({.statementTimeout = c.timeout});
    ASSERT_TRUE(pool);
    EXPECT_EQ(value(*pool, "SHOW statement_timeout"), c.shown);
    // Without a limit the sleep below would run its five seconds and succeed.
    if (c.timeout.count() == 0) continue;
    auto slow = query(*pool, "SELECT pg_sleep(5)");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().sqlstate(), "57014");
    EXPECT_EQ(slow.error().message(),
              "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)");
    // The connection is fine afterwards, and the setting stays.
    EXPECT_EQ(value(*pool, "SHOW statement_timeout"), c.shown);
  }
}

TEST_F(PgPoolTest, AConnectionAttemptToAServerThatNeverAnswersEndsAfterItsTimeout) {
  // Port 0 lets the system pick a free one. Nothing calls accept, but the kernel completes the TCP
  // handshake, so the attempt hangs waiting for a reply and is not refused.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // In libpq connect_timeout=0 means waiting forever, so only the pool's 300 ms can end the
  // attempt within the five seconds allowed below.
  auto pool =
      makePool({.connectTimeout = 300ms},
               "postgres://quillery@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                   "/x?connect_timeout=0");
  ASSERT_TRUE(pool);
  auto pinging = start(pool, Context(), "SELECT 1");
  ASSERT_TRUE(RunUntil(
      io_, [&] { return pinging->done; }, 5s));
  ASSERT_TRUE(pinging->result && !*pinging->result);
  EXPECT_EQ(pinging->result->error().message(), "timeout expired");
  EXPECT_EQ(pinging->result->error().code(), ErrorKind::Database);
  expectStats(*pool, 0, 0, 0, 0);
}

TEST_F(PgPoolTest, CancellingManyStatementsAtOnceTakesAFewThreadsNotOneEach) {
  constexpr int kStatements = 24;
  // All 24 must run at once, so the limit on open connections matches their number.
  auto pool = makePool({.maxOpen = kStatements, .growAfter = 0ms});
  ASSERT_TRUE(pool);
  std::vector<Context> contexts(kStatements);
  std::vector<std::shared_ptr<Tracked>> sleeping;
  for (Context& ctx : contexts) sleeping.push_back(start(pool, ctx, "SELECT pg_sleep(30)"));
  auto active = [&] {
    // A failed lookup gives -1, which equals neither 24 nor 0, so both waits go on polling.
    return std::stoi(sqlValue(adminUrl(),
                              "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                              "query = 'SELECT pg_sleep(30)' AND datname = '" +
                                  dbName() + "'")
                         .value_or("-1"));
  };
  ASSERT_TRUE(RunUntil(
      io_, [&] { return active() == kStatements; }, 20s));

  // Taken once all statements run, so threads already there are not charged to cancelling.
  const size_t before = threadCount();
  size_t most = before;
  for (Context& ctx : contexts) ctx.cancel();
  // Samples the peak over at least 100 ms; poll() runs ready handlers without blocking.
  for (int i = 0; i < 50; ++i) {
    io_.poll();
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(2ms);
  }
  // The thread sanitizer starts a thread of its own once the process has more than one.
#if defined(__SANITIZE_THREAD__)
  EXPECT_LE(most, before + 3);
#else
  // From a baseline of 4, a peak of 6 passes, while one thread per statement could reach 28.
  EXPECT_LE(most, before + 2);
#endif
  EXPECT_LE(pg::detail::cancelStats().threads, 2u);
  // Every statement was still stopped on the server.
  EXPECT_TRUE(RunUntil(
      io_, [&] { return active() == 0; }, 10s));
  // A statement still without a result fails here too.
  for (const auto& t : sleeping) EXPECT_TRUE(failedWith(*t, pg::errCancelled()));
}

}  // namespace
}  // namespace quillery::pgtest

// A user's data as a whole: export, import into another database, erasure, against PostgreSQL.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "integration/service/service_fixture.hpp"

namespace quillery::service::svctest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Passes the store's connections through to PostgreSQL. Armed, it holds back the server's bytes
// on the connection that sends a marker, from the first message after it that holds `then`, until
// let go: that statement runs on the server, its answer waits here.
class HoldingRelay : public std::enable_shared_from_this<HoldingRelay> {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so port() is valid before start().
  HoldingRelay(asio::io_context& io, tcp::endpoint server)
      : io_(io),
        server_(std::move(server)),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

  // The accept loop holds a shared pointer to the relay, so the relay must already be owned by one
  // when this is called.
  void start() { asio::co_spawn(io_, accept(shared_from_this()), asio::detached); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Arming works once, for the first connection that sends the marker. Arm before the statement of
  // interest is sent, since bytes that have already passed are not looked at again.
  void arm(std::string marker, std::string then) {
    marker_ = std::move(marker);
    then_ = std::move(then);
  }
  bool holding() const { return holding_; }
  void letGo() {
    // Set before the waits are cancelled, so that a woken reader finds it true and goes on. It is
    // not reset, so a relay that has let go holds nothing back afterwards.
    released_ = true;
    wake_.cancel();
  }
  void stop() {
    // Held answers are let go first, so no reader stays parked on the timer. Closing the acceptor
    // then fails the pending accept, which ends that loop; links already open last until one of
    // their sides closes.
    letGo();
    acceptor_.close();
  }

 private:
  // One client connection and its partner to the server, shared by the two coroutines that pump
  // it. `marked` means the marker has been seen on it, `held` that the server's bytes are being
  // kept back.
  struct Link {
    tcp::socket client;
    tcp::socket server;
    bool marked = false;
    bool held = false;
    void close() {
      // Both pumps close the link when they end, so the second call meets closed sockets; taking
      // the error code keeps that from throwing.
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
    }
  };

  static asio::awaitable<void> accept(std::shared_ptr<HoldingRelay> self) {
    for (;;) {
      auto [ec, client] =
          co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto link = std::make_shared<Link>(Link{std::move(client), tcp::socket(self->io_)});
      auto [failed] =
          co_await link->server.async_connect(self->server_, asio::as_tuple(asio::use_awaitable));
      // Without a server connection this client is dropped with its link, and the loop goes on to
      // accept others.
      if (failed) continue;
      asio::co_spawn(self->io_, up(self, link), asio::detached);
      asio::co_spawn(self->io_, down(self, link), asio::detached);
    }
  }

  // Client to server. It watches for the two texts but forwards every chunk it reads, so a held
  // connection still gets its statements to the server.
  static asio::awaitable<void> up(std::shared_ptr<HoldingRelay> self, std::shared_ptr<Link> l) {
    std::array<char, 65536> buf;
    for (;;) {
      auto [ec, n] = co_await l->client.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const std::string_view chunk(buf.data(), n);
      // Tested before the marker below, so a `then` in the same chunk as the marker does not
      // count; it has to come in a later read. The hold is set before the chunk is forwarded, so
      // the server cannot answer it ahead of the hold.
      if (l->marked && !l->held && chunk.find(self->then_) != std::string_view::npos) {
        l->held = self->holding_ = true;
      }
      // Clearing the marker keeps a second connection from being marked. The emptiness test is
      // needed because an empty text is found in any chunk.
      if (!self->marker_.empty() && chunk.find(self->marker_) != std::string_view::npos) {
        l->marked = true;
        self->marker_.clear();
      }
      auto [wec, written] = co_await asio::async_write(l->server, asio::buffer(buf.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    l->close();
  }

  // Server to client. What has been read while the link is held stays in buf, and no further read
  // starts until the release, so the order of bytes is kept.
  static asio::awaitable<void> down(std::shared_ptr<HoldingRelay> self, std::shared_ptr<Link> l) {
    std::array<char, 65536> buf;
    for (;;) {
      auto [ec, n] = co_await l->server.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // A loop rather than a single wait: the flag decides, not the wake-up. If the release came
      // first, no wait is begun at all.
      while (l->held && !self->released_) {
        (void)co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [wec, written] = co_await asio::async_write(l->client, asio::buffer(buf.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    l->close();
  }

  asio::io_context& io_;
  tcp::endpoint server_;
  tcp::acceptor acceptor_;
  // Serves as a signal, not a clock: its expiry is the farthest time point, so a wait on it ends
  // through cancel().
  asio::steady_timer wake_{io_, asio::steady_timer::time_point::max()};
  std::string marker_;
  std::string then_;
  bool holding_ = false;
  bool released_ = false;
};

// Where `url` reaches the server.
tcp::endpoint serverOf(const std::string& url) {
  // Connecting through libpq lets it resolve the URL, including defaults and host names, and then
  // tell the numeric address and port it really reached. On failure the test is marked failed and
  // an empty endpoint comes back.
  PGconn* conn = PQconnectdb(url.c_str());
  tcp::endpoint at;
  if (PQstatus(conn) == CONNECTION_OK) {
    at = {asio::ip::make_address(PQhostaddr(conn)),
          static_cast<unsigned short>(std::stoi(PQport(conn)))};
  } else {
    ADD_FAILURE() << PQerrorMessage(conn);
  }
  PQfinish(conn);
  return at;
}

// Adds readers that take the service or the database URL as an argument, so the same checks work
// on the fixture's database and on a second one.
class UserDataTest : public ServiceTest {
 protected:
  std::string exportOf(MemoryService& svc, const std::string& user) {
    std::string out;
    // The sink appends to a local by reference; that holds because run() returns only when the
    // export has finished. Lines are joined as they come, with nothing added between them.
    store::Store::LineSink sink = [&](std::string_view line) -> boost::asio::awaitable<Status> {
      out.append(line);
      co_return Status{};
    };
    Status st = run(svc.ExportUser(Context(), user, std::move(sink)));
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  // Like countOf, but for either table of any database; -1 again stands for no value.
  int64_t count(const std::string& url, std::string_view table, const std::string& user) {
    return std::stoll(testsupport::sqlValue(url, "SELECT count(*) FROM " + std::string(table) +
                                                     " WHERE user_id = '" + user + "'")
                          .value_or("-1"));
  }
};

// A row of every shape the tables can hold: text needing escapes, every column set, NULLs, an
// embedding, several pages with ties on created_at (ordered by id), a row without created_at;
// and another user's rows, which stay out.
constexpr std::string_view kSeed = R"SQL(
INSERT INTO memory_entries (id, user_id, content, summary, category, priority, importance, keywords,
  session_id, source, access_count, last_access, created_at, updated_at, expires_at)
VALUES ('00000000-0000-4000-8000-000000000001', 'alice', E'line1\nline2 "q" <b>', '', 'knowledge',
  3, 7, '["a","b"]', 's1', 'manual', 2, '2026-01-02 03:04:05.12345+00', '2026-01-01 00:00:00+00',
  '2026-01-03 00:00:00.5+08', '2027-01-01 00:00:00+00');
INSERT INTO memory_entries (id, user_id, content, summary, keywords, embedding, created_at)
VALUES ('00000000-0000-4000-8000-000000000002', 'alice', '向量 ✨', NULL, NULL,
  (SELECT ('[' || string_agg(CASE WHEN i % 3 = 0 THEN '1e-05' WHEN i % 3 = 1 THEN '-0.125'
   ELSE '3.1415927' END, ',') || ']') FROM generate_series(1, 1536) i)::vector,
  '2026-01-01 00:00:00.000001+00');
INSERT INTO memory_entries (user_id, content, created_at)
SELECT 'alice', 'bulk ' || i, '2026-02-01 00:00:00+00'::timestamptz + (i / 3) * interval '1 microsecond'
FROM generate_series(1, 2500) i;
INSERT INTO memory_entries (id, user_id, content, created_at)
VALUES ('00000000-0000-4000-8000-000000000003', 'alice', 'undated', NULL);
INSERT INTO memory_entries (user_id, content) VALUES ('bob', 'not alice''s');
INSERT INTO thinking_logs (id, user_id, content, tool_calls, tool_call_count, content_length,
  created_at)
VALUES ('00000000-0000-4000-8000-0000000000a1', 'alice', 'thought', '[{"n":1}]', 1, 7,
  '2026-03-01 12:00:00.25-05:30');
INSERT INTO thinking_logs (user_id, content) SELECT 'alice', 'log ' || i FROM generate_series(1, 1200) i;
INSERT INTO thinking_logs (user_id, content) VALUES ('bob', 'bob''s');
)SQL";

// Round trip: seed rows by SQL, export them, import the text into an empty database and export
// again. Equal bytes mean that no column, null, fraction of a second or ordering was lost on the
// way.
TEST_F(UserDataTest, AnExportImportedIntoAnotherDatabaseExportsByteForByteTheSame) {
  testsupport::runSql(dbUrl(), kSeed);
  const std::string first = exportOf(*svc_, "alice");

  // The first lines pin the form; the rest must follow in (created_at, id) order.
  const std::string line1 =
      R"({"type":"memory","id":"00000000-0000-4000-8000-000000000001","user_id":"alice",)"
      R"("content":"line1\nline2 \"q\" \u003cb\u003e","summary":"","category":"knowledge",)"
      R"("priority":3,"importance":7,"keywords":"[\"a\",\"b\"]","session_id":"s1",)"
      R"("source":"manual","access_count":2,"last_access":"2026-01-02T03:04:05.12345Z",)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T16:00:00.5Z",)"
      R"("expires_at":"2027-01-01T00:00:00Z"})"
      "\n";
  // The times show the change to UTC: updated_at was seeded as 2026-01-03 00:00:00.5+08 and comes
  // out eight hours earlier, as 2026-01-02T16:00:00.5Z. Trailing zeros of the fraction are left
  // off.
  ASSERT_EQ(first.substr(0, line1.size()), line1);
  const std::string line2 =
      R"({"type":"memory","id":"00000000-0000-4000-8000-000000000002","user_id":"alice",)"
      R"("content":"向量 ✨","summary":null,"category":"knowledge","priority":1,"importance":5,)"
      R"("keywords":null,"session_id":"","source":"conversation","access_count":0,)"
      R"("last_access":")";
  // Only a prefix is compared, because the seed left last_access to the database and its value is
  // not known here. The seeded NULLs appear as null, while columns the insert did not name show
  // their defaults.
  EXPECT_EQ(first.substr(line1.size(), line2.size()), line2);
  // The seed picks each number by i % 3 from i = 1: remainder 1 gives -0.125, 2 gives 3.1415927, 0
  // gives 1e-05, and i = 4 starts over.
  EXPECT_NE(first.find(R"(,"embedding":[-0.125,3.1415927,1e-05,-0.125,)"), std::string::npos);
  // A log seeded at 12:00:00.25 with offset -05:30 is 17:30:00.25 in UTC. Its tool calls stay a
  // JSON text inside a string, hence the escaped quotes.
  EXPECT_NE(first.find(R"({"type":"thinking","id":"00000000-0000-4000-8000-0000000000a1",)"
                       R"("user_id":"alice","content":"thought","tool_calls":"[{\"n\":1}]",)"
                       R"("tool_call_count":1,"content_length":7,)"
                       R"("created_at":"2026-03-01T17:30:00.25Z"})"
                       "\n"),
            std::string::npos);
  EXPECT_EQ(first.find("bob"), std::string::npos);
  size_t lines = 0;
  // Newlines within a content are escaped, so each newline byte ends one record.
  for (char c : first) lines += c == '\n';
  // Memories: two written out, 2500 in bulk and one undated make 2503. Logs: one written out and
  // 1200 in bulk make 1201.
  EXPECT_EQ(lines, 2503u + 1201u);
  // The memory without a creation time comes after every dated one, before the logs.
  const size_t undated = first.find(R"("content":"undated")");
  // rfind gives the last bulk row, so this covers all of them.
  EXPECT_LT(first.rfind(R"("content":"bulk )"), undated);
  EXPECT_LT(undated, first.find(R"("type":"thinking")"));

  // The other database reports instants in another zone: the export does not depend on it.
  testsupport::TempDatabase other(adminUrl());
  // A database's setting reaches only sessions opened after it, so it is changed before the second
  // store connects.
  testsupport::runSql(adminUrl(), "ALTER DATABASE " + other.name() + " SET timezone = 'Asia/Kolkata'");
  auto store2 = run(store::Store::NewStore(io_.get_executor(), other.url()));
  ASSERT_TRUE(run(store2->IsReady()));
  MemoryService svc2(store2);
  auto imported = run(svc2.ImportUser(Context(), "alice", first));
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->stored, 2503 + 1201);
  EXPECT_EQ(imported->skipped, 0);
  // Compared with the first export as a whole, which also covers the lines that were not pinned
  // above.
  EXPECT_EQ(exportOf(svc2, "alice"), first);

  // Again: every id is taken now, nothing is stored twice.
  auto again = run(svc2.ImportUser(Context(), "alice", first));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->stored, 0);
  EXPECT_EQ(again->skipped, 2503 + 1201);
  EXPECT_EQ(count(other.url(), "memory_entries", "alice"), 2503);
  run(store2->Close());
}

// Each bad line comes after a good one and before another: the answer names it, and nothing of
// the upload is stored.
TEST_F(UserDataTest, ABadLineFailsTheImportWithItsNumberAndStoresNothing) {
  // A valid memory line that serves as the pattern for the bad ones. It has no embedding, so that
  // field may be left out, and its updated_at carries an offset that is checked at the end.
  const std::string good =
      R"({"type":"memory","id":"00000000-0000-4000-8000-00000000000b","user_id":"eve",)"
      R"("content":"ok","summary":"","category":"knowledge","priority":1,"importance":5,)"
      R"("keywords":"[]","session_id":"","source":"manual","access_count":0,)"
      R"("last_access":"2026-01-01T00:00:00Z","created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00+08:00"})";
  // Swaps the value of one key, from its colon to the next comma or brace: with("priority", "1.5")
  // turns "priority":1 into "priority":1.5. The key must be present and its old value free of
  // commas and braces. The opening quote in the search keeps "id" from matching inside "user_id".
  auto with = [&](std::string_view key, std::string_view value) {
    std::string line = good;
    const std::string k = "\"" + std::string(key) + "\":";
    const size_t at = line.find(k) + k.size();
    const size_t end = line.find_first_of(",}", at);
    line.replace(at, end - at, value);
    return line;
  };
  struct Case {
    std::string line;
    std::string error;
  };
  // Errors are given without their line number, which the loop adds. Where a field is appended,
  // substr first takes off the closing brace. Several values sit just past a bound: 65 characters
  // against 64, 2147483648 against the largest 32-bit integer 2147483647, and a 30 February that
  // has the right form but is no date.
  const std::vector<Case> cases = {
      {"{not json", "不是有效的 JSON 对象: invalid character 'n' looking for beginning of object key string"},
      {"[1]", "不是有效的 JSON 对象: cannot decode array into an object"},
      {R"({"id":"x"})", "缺少 type 字段"},
      {R"({"type":"memory","type":"memory"})", "不是有效的 JSON 对象: duplicate key type"},
      {R"({"type":"note"})", "未知的 type: note"},
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", "未知字段 extra"},
      {good.substr(0, good.size() - 1) + R"(,"content":"again"})", "不是有效的 JSON 对象: duplicate key content"},
      {with("user_id", R"("mallory")"), "user_id 与路径中的用户不符"},
      {with("id", R"("not-a-uuid")"), "字段 id 不是有效的 UUID"},
      {with("id", "null"), "字段 id 不能为 null"},
      {with("content", R"("")"), "字段 content 不能为空"},
      {with("content", "7"), "字段 content 应为字符串"},
      {with("summary", R"("a\u0000b")"), "字段 summary 含有 U+0000"},
      {with("session_id", "\"" + std::string(65, 's') + "\""), "字段 session_id 超过 64 个字符"},
      {with("priority", "2147483648"), "字段 priority 应为 32 位整数"},
      {with("priority", "1.5"), "字段 priority 应为 32 位整数"},
      {with("created_at", R"("2026-02-30T00:00:00Z")"), "字段 created_at 不是有效的 RFC 3339 时间"},
      {with("created_at", R"("2026-01-01 00:00:00")"), "字段 created_at 不是有效的 RFC 3339 时间"},
      {good.substr(0, good.size() - 1) + R"(,"embedding":[1,2]})", "字段 embedding 应为 1536 个数的数组"},
      {good.substr(0, good.size() - 1) + R"(,"embedding":"[1]"})", "字段 embedding 应为 1536 个数的数组"},
      {R"({"type":"memory","id":"00000000-0000-4000-8000-00000000000c","user_id":"eve","content":"x"})",
       "缺少字段 summary"},
      {R"({"type":"thinking","id":"00000000-0000-4000-8000-00000000000d","user_id":"eve",)"
       R"("content":"x","tool_calls":"[]","tool_call_count":0,"created_at":null})",
       "缺少字段 content_length"},
  };
  // The valid line that follows each bad one, a log rather than a memory, so both tables would
  // show a partial import.
  const std::string other =
      R"({"type":"thinking","id":"00000000-0000-4000-8000-00000000000e","user_id":"eve",)"
      R"("content":"t","tool_calls":"[]","tool_call_count":0,"content_length":0,"created_at":null})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The good line is 1, the empty one 2 and the bad one 3: empty lines are passed over but still
    // counted. The bad line ends in \r\n, and the expected messages show no trace of the \r.
    const std::string upload = good + "\n\n" + c.line + "\r\n" + other + "\n";
    auto r = run(svc_->ImportUser(Context(), "eve", upload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "第 3 行: " + c.error);
  }
  // A bad line at the very end of a large upload: its number, and nothing stored either.
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    // Ids run from ...000000000100 upwards, so no two lines collide and each would be stored if
    // the last line were not bad.
    big += with("id", fmt::format(R"("00000000-0000-4000-8000-{:012d}")", i + 100)) + "\n";
  }
  big += with("priority", R"("high")");
  auto r = run(svc_->ImportUser(Context(), "eve", big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "第 3001 行: 字段 priority 应为 32 位整数");
  // Checked once for all the uploads so far, since each used the same user.
  EXPECT_EQ(count(dbUrl(), "memory_entries", "eve"), 0);
  EXPECT_EQ(count(dbUrl(), "thinking_logs", "eve"), 0);

  // The good lines alone go in; an id repeated within the upload is stored once.
  auto ok = run(svc_->ImportUser(Context(), "eve", good + "\n" + other + "\n" + good));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->stored, 2);
  EXPECT_EQ(ok->skipped, 1);
  // Midnight at +08:00 is 16:00 UTC of the day before, so the offset was applied rather than
  // dropped.
  EXPECT_EQ(testsupport::sqlValue(dbUrl(), "SELECT updated_at::text FROM memory_entries "
                                           "WHERE id = '00000000-0000-4000-8000-00000000000b'"),
            "2025-12-31 16:00:00+00");
}

// Intakes for the user run before, during and after the erasure. Every intake answered before the
// erasure was answered has its memory gone; those answered after it may stay.
TEST_F(UserDataTest, ForgetLeavesNothingThatIntakeAcknowledgedBeforeIt) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string user = "carol" + std::to_string(round);
    // One counter for intakes and erasure alike: each takes the next number when its answer
    // arrives, so comparing two numbers tells which was answered first.
    int sequence = 0;
    struct Done {
      std::string id;
      int at = 0;
    };
    std::vector<Done> acknowledged;
    int pending = 0;
    // Starts an intake without waiting for it. `i` is copied, but the rest is captured by
    // reference, so the round must not end before pending is back at zero.
    auto intake = [&](int i) {
      // Counted at the start of the call, not inside the coroutine, so an intake that has not
      // begun to run is waited for too.
      ++pending;
      boost::asio::co_spawn(
          io_,
          [&, i]() -> boost::asio::awaitable<void> {
            // Text and keyword differ for each number, to keep the memories separate rows; the
            // counts below rely on that.
            model::MemoryEntry m = Memory(user, fmt::format("distinct fact number {} {}", i, i * 7919));
            m.Keywords = std::vector<std::string>{fmt::format("k{}", i)};
            Status st = co_await svc_->CreateMemory(Context(), m);
            EXPECT_TRUE(st) << st.error().message();
            acknowledged.push_back({m.ID, ++sequence});
            --pending;
          },
          boost::asio::detached);
    };
    model::ThinkingLog log;
    log.UserID = user;
    log.Content = "thinking";
    // Saved and answered before the erasure begins, which is why exactly one log is expected in
    // its counts.
    ASSERT_TRUE(run(svc_->SaveThinkingLog(Context(), log)));

    for (int i = 0; i < 20; ++i) intake(i);
    // Waits for some of the twenty, not all, so the erasure can start with others still under way.
    ASSERT_TRUE(testsupport::RunUntil(io_, [&] { return acknowledged.size() >= 5; }));
    std::optional<Result<store::Store::ForgetCounts>> forgot;
    int forgotAt = 0;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          forgot = co_await svc_->ForgetUser(Context(), user);
          forgotAt = ++sequence;
        },
        boost::asio::detached);
    // Asked after the erasure was spawned but before io_ runs again, so they compete with it.
    for (int i = 20; i < 40; ++i) intake(i);
    // Both conditions are needed: the erasure's answer for the checks, and no pending intake
    // because those coroutines still refer to this round's locals.
    ASSERT_TRUE(testsupport::RunUntil(io_, [&] { return pending == 0 && forgot.has_value(); }));
    ASSERT_TRUE(*forgot) << forgot->error().message();
    EXPECT_EQ((*forgot)->thinkingLogs, 1);

    std::set<std::string> left;
    // Read from the table itself, not through the service, once all the writes are over.
    for (const auto& row : testsupport::runSql(
             dbUrl(), "SELECT id FROM memory_entries WHERE user_id = '" + user + "'")) {
      left.insert(*row[0]);
    }
    for (const Done& d : acknowledged) {
      // With the erasure answered as number 9, an intake numbered 6 must be gone, while one
      // numbered 12 is not judged: it may have been stored before or after the deletion.
      if (d.at < forgotAt) {
        EXPECT_EQ(left.count(d.id), 0u) << "acknowledged at " << d.at << ", forgotten at " << forgotAt;
      }
    }
    // At least five had been answered before the erasure was even spawned, and there were no
    // earlier erasures of this user.
    EXPECT_GE((*forgot)->memories, 5);

    // Again: nothing left to erase but what came after.
    auto second = run(svc_->ForgetUser(Context(), user));
    ASSERT_TRUE(second);
    // No intake is running now, so the second erasure must remove exactly the rows just listed,
    // and the third finds none.
    EXPECT_EQ(second->memories, static_cast<int64_t>(left.size()));
    EXPECT_EQ(second->thinkingLogs, 0);
    auto third = run(svc_->ForgetUser(Context(), user));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->memories, 0);
    EXPECT_EQ(third->thinkingLogs, 0);
  }
}

}  // namespace
}  // namespace quillery::service::svctest

namespace quillery::service::svctest {
namespace {

// The erasure's commit has run on the server, so the database lock is free, but its answer is
// held back on the way: an intake or an import asked now must not be acknowledged before the
// erasure is (it would survive an erasure answered after it).
TEST_F(UserDataTest, NothingIsAcknowledgedBetweenAForgetsCommitAndItsAnswer) {
  const std::string user = "dave";
  // The relay needs the server's real endpoint, since the store is about to be given the relay's
  // address in its place.
  auto relay = std::make_shared<HoldingRelay>(io_, serverOf(dbUrl()));
  relay->start();
  // Stops the relay on each way out, including the return of a failed ASSERT. It is declared
  // before the store, so it is destroyed after it, and the relay is still passing bytes while the
  // store goes away.
  struct Stop {
    std::shared_ptr<HoldingRelay> relay;
    ~Stop() { relay->stop(); }
  } stop{relay};
  // Host and port are added as URL parameters so that the store connects to the relay. Encryption
  // is off because the relay looks for statements in the bytes, which it could not read otherwise.
  const std::string via = dbUrl() + (dbUrl().find('?') == std::string::npos ? "?" : "&") +
                          "host=127.0.0.1&port=" + std::to_string(relay->port()) +
                          "&sslmode=disable";
  auto store = run(store::Store::NewStore(io_.get_executor(), via));
  ASSERT_TRUE(run(store->IsReady()));
  MemoryService svc(store);
  // Gives the erasure one row to remove, the one counted after the release.
  model::MemoryEntry before = Memory(user, "acknowledged before the erasure");
  ASSERT_TRUE(run(svc.CreateMemory(Context(), before)));

  int sequence = 0;
  std::optional<Result<store::Store::ForgetCounts>> forgot;
  int forgotAt = 0;
  // Armed only now, so that the commits of the store's setup and of the first memory pass freely.
  // The delete marks the erasure's connection, and the next COMMIT on it starts the hold.
  relay->arm("DELETE FROM thinking_logs WHERE user_id = $1", "COMMIT");
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        forgot = co_await svc.ForgetUser(Context(), user);
        forgotAt = ++sequence;
      },
      asio::detached);
  // From here the COMMIT is on its way to the server and its answer cannot reach the store before
  // letGo().
  ASSERT_TRUE(testsupport::RunUntil(io_, [&] { return relay->holding(); }));

  // Every way a row of the user comes in, asked now.
  model::MemoryEntry after = Memory(user, "asked while the erasure's answer is on its way");
  const std::string upload =
      R"({"type":"thinking","id":"00000000-0000-4000-8000-0000000000d1","user_id":"dave",)"
      R"("content":"imported","tool_calls":"[]","tool_call_count":0,"content_length":0,)"
      R"("created_at":null})";
  model::ThinkingLog log;
  log.UserID = user;
  log.Content = "saved";
  // `at` is the place in the common order of answers; 0 means not answered yet, which works
  // because the counter gives out numbers from 1.
  struct Write {
    std::string what;
    std::function<asio::awaitable<Status>()> write;
    int at = 0;
  };
  // Wrapped as functions that all give a Status, so one loop can start and check them. The vector
  // must stay unchanged once they start, since the running coroutines refer to its elements and
  // their closures.
  std::vector<Write> writes = {
      {"intake",
       [&]() -> asio::awaitable<Status> { co_return co_await svc.CreateMemory(Context(), after); }},
      {"import",
       [&]() -> asio::awaitable<Status> {
         auto r = co_await svc.ImportUser(Context(), user, upload);
         // The import answers with counts, which are dropped here; only its error is passed on.
         if (!r) co_return std::unexpected(r.error());
         co_return Status{};
       }},
      {"thinking log",
       [&]() -> asio::awaitable<Status> {
         co_return co_await svc.SaveThinkingLog(Context(), log);
       }},
  };
  for (Write& w : writes) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto writing = w.write();  // named: g++ 12 destroys an awaited temporary twice
          Status st = co_await std::move(writing);
          EXPECT_TRUE(st) << w.what << ": " << st.error().message();
          // Numbered after the answer, from the same counter as the erasure, so the two can be
          // compared.
          w.at = ++sequence;
        },
        asio::detached);
  }
  auto allDone = [&] {
    return std::all_of(writes.begin(), writes.end(), [](const Write& w) { return w.at != 0; });
  };
  // Unanswered, the erasure holds them back however long its answer takes; a bounded look is
  // enough to see them not pass (with nothing but the database lock, they all pass within it).
  testsupport::RunUntil(io_, allDone, std::chrono::milliseconds(300));
  // The wait's result is not used, because running out of time is the expected outcome. A number
  // other than 0 names the write that got through too early.
  for (const Write& w : writes) EXPECT_EQ(w.at, 0) << w.what;
  relay->letGo();
  // Waits for the writes as well as the erasure: once released, each of them has to finish rather
  // than stay blocked.
  ASSERT_TRUE(testsupport::RunUntil(io_, [&] { return forgot.has_value() && allDone(); }));
  ASSERT_TRUE(*forgot) << forgot->error().message();
  // Only the memory from before the erasure is counted. A 2 here, or a log in the next check,
  // would mean that a held write had reached the tables before the deletion.
  EXPECT_EQ((*forgot)->memories, 1);
  EXPECT_EQ((*forgot)->thinkingLogs, 0);
  // Strictly later for each write: the erasure was answered first.
  for (const Write& w : writes) EXPECT_LT(forgotAt, w.at) << w.what;
  // What came after the answer stays.
  EXPECT_EQ(testsupport::sqlValue(dbUrl(),
                                  "SELECT string_agg(content, ',') FROM memory_entries "
                                  "WHERE user_id = 'dave'"),
            after.Content);
  // Sorted by content, because the import and the saved log may finish in either order.
  EXPECT_EQ(testsupport::sqlValue(dbUrl(),
                                  "SELECT string_agg(content, ',' ORDER BY content) "
                                  "FROM thinking_logs WHERE user_id = 'dave'"),
            "imported,saved");
  // Closed while the relay still runs; the guard above stops that afterwards.
  run(store->Close());
}

}  // namespace
}  // namespace quillery::service::svctest

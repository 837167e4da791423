// What one client may cost the service and its database, through the built binary: answers that
// grow with a limit go out while they are produced, a client that does not read them holds one
// pooled connection for a bounded time, the database's time per statement and per connection
// attempt is bounded, and so is a recall's text; CPU-heavy work leaves the I/O thread serving;
// client text never makes a log line of its own; a shut-down with work in flight ends cleanly.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kBusy = R"({"error":"服务器繁忙，请稍后重试"})";

// Runs statements on the service's database (seeding more than the API would write quickly).
void Seed(const RunningService& s, std::string_view sql) {
  PgSession session(s.dbUrl());
  session.exec(sql);
}

std::vector<testsupport::SqlRow> Rows(const RunningService& s, std::string_view sql) {
  return testsupport::runSql(s.dbUrl(), sql);
}

// Backends of the service's database in `state` whose statement holds `fragment`.
int Backends(const RunningService& s, std::string_view state, std::string_view fragment,
             std::string_view waitEvent = "") {
  std::string q = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + s.dbName() +
                  "' AND state = '" + std::string(state) + "' AND query LIKE '%" +
                  std::string(fragment) + "%' AND pid <> pg_backend_pid()";
  if (!waitEvent.empty()) q += " AND wait_event = '" + std::string(waitEvent) + "'";
  auto v = testsupport::sqlValue(*testsupport::adminConnString(), q);
  return v ? std::stoi(*v) : -1;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  }
};

// ---- Answers that grow with a limit --------------------------------------------------------

TEST_F(LimitsTest, ListingsPastTheThresholdGoOutChunkedWithTheBytesOfAWholeAnswer) {
  auto s = RunningService::WithFreshDatabase();
  ASSERT_NE(s, nullptr);
  // 150 memories and logs of about 900 bytes each: well past the 64 KiB sent whole. Contents of
  // random CJK characters, so that no two are near-duplicates to recall.
  Seed(*s,
       "INSERT INTO memory_entries (user_id, content, summary, category, priority, importance, "
       "keywords, session_id, source, created_at) SELECT 'big', (SELECT string_agg(chr(19968 + "
       "abs(hashtext(g || ':' || i)) % 20000), '') FROM generate_series(1, 300) i), '', "
       "'knowledge', 1, 5, '[]', '', 'manual', now() - g * interval '1 second' "
       "FROM generate_series(1, 150) g");
  Seed(*s,
       "INSERT INTO thinking_logs (user_id, content, created_at) SELECT 't', repeat('想', 300), "
       "now() - g * interval '1 second' FROM generate_series(1, 150) g");

  std::string memories;
  for (const auto& row : Rows(*s,
                              "SELECT content FROM memory_entries WHERE user_id = 'big' "
                              "ORDER BY created_at DESC")) {
    MemoryView m{.user = "big", .content = *row[0], .priority = 1};
    m.lastAccess = m.updatedAt = "<time>";
    memories += (memories.empty() ? "" : ",") + MemoryJson(m);
  }
  const Headers chunked = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};

  HttpReply list = s->call("GET", "/api/v1/memories?user_id=big&limit=1000");
  ExpectAnswer(list, 200, chunked, list.body);
  EXPECT_TRUE(list.chunked);
  EXPECT_EQ(Normalize(list.body),
            R"({"memories":[)" + memories + R"(],"total":150,"user_id":"big"})" + "\n");

  HttpReply recall =
      s->call("POST", "/api/v1/memories/query", R"({"user_id":"big","query_text":"","limit":200})");
  ExpectAnswer(recall, 200, chunked, recall.body);
  EXPECT_TRUE(recall.chunked);
  EXPECT_EQ(TotalOf(recall.body), 150);
  EXPECT_TRUE(recall.body.ends_with(R"(],"query":"","total":150,"user_id":"big"})"
                                    "\n"));

  HttpReply thinking = s->call("GET", "/api/v1/thinking?user_id=t&limit=500");
  ExpectAnswer(thinking, 200, chunked, thinking.body);
  EXPECT_TRUE(thinking.chunked);
  EXPECT_EQ(TotalOf(thinking.body), 150);
  EXPECT_EQ(StringValues(thinking.body, "content"), std::vector<std::string>(150, [] {
              std::string c;
              for (int i = 0; i < 300; ++i) c += "想";
              return c;
            }()));

  // Within the threshold the same listing is one answer with its length, as before.
  HttpReply few = s->call("GET", "/api/v1/memories?user_id=big&limit=3");
  EXPECT_FALSE(few.chunked);
  EXPECT_EQ(few.header("Content-Length"), std::to_string(few.body.size()));
  EXPECT_EQ(TotalOf(few.body), 3);
}

TEST_F(LimitsTest, AClientThatDoesNotReadHoldsOnePooledConnectionForAtMostTheStallLimit) {
  auto s = RunningService::WithFreshDatabase(
      {{"QUILLERY_MAX_STREAMS", "1"}, {"QUILLERY_STREAM_STALL_TIMEOUT", "1"}});
  ASSERT_NE(s, nullptr);
  // 21 MB: more than the socket buffers between the service and a client that does not read take.
  Seed(*s,
       "INSERT INTO memory_entries (user_id, content) SELECT 'big', repeat('字', 100000) "
       "FROM generate_series(1, 70)");
  Seed(*s, "INSERT INTO memory_entries (user_id, content) VALUES ('small', '小')");
  const std::string large = "/api/v1/memories?user_id=big&limit=1000";
  const std::string listing =
      "SELECT pid FROM pg_stat_activity WHERE datname = '" + s->dbName() +
      "' AND query LIKE '%FROM memory_entries%' AND pid <> pg_backend_pid() AND (state = 'idle' "
      "OR wait_event = 'ClientWrite')";

  HttpClient stalled(s->port());
  stalled.sendRaw("GET " + large + " HTTP/1.1\r\nHost: t\r\n\r\n");
  // The listing's backend has sent all it could: the answer is under way, and waits for the
  // client (or the service waits for it with the rest of the rows unread).
  std::string pid;
  ASSERT_TRUE(WaitFor([&] {
    pid = testsupport::sqlValue(*testsupport::adminConnString(), listing).value_or("");
    return !pid.empty();
  })) << s->process().log();

  // Another large answer has no room meanwhile; a small one is served as ever.
  HttpClient other(s->port());
  ExpectJson(other.request("GET", large), 503, kBusy);
  HttpReply small = other.request("GET", "/api/v1/memories?user_id=small");
  EXPECT_EQ(small.status, 200);
  EXPECT_FALSE(small.chunked);
  // A listing that asks for more rows than a small answer holds waits for no place: it is refused
  // before its statement leases a pooled connection, whatever it would have found.
  ExpectJson(other.request("GET", "/api/v1/memories?user_id=small&limit=257"), 503, kBusy);
  ExpectJson(other.request("GET", "/api/v1/thinking?limit=100000"), 503, kBusy);
  EXPECT_EQ(other.request("GET", "/api/v1/memories?user_id=small&limit=256").status, 200);

  // Past the stall limit the stalled answer is abandoned and its pooled connection closed.
  EXPECT_TRUE(WaitFor([&] {
    return testsupport::sqlValue(*testsupport::adminConnString(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0";
  })) << s->process().log();
  EXPECT_TRUE(stalled.read().closed);
  // The place is free again.
  HttpReply whole = other.request("GET", "/api/v1/memories?user_id=big&limit=3");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.chunked);
  EXPECT_EQ(TotalOf(whole.body), 3);
}

// ---- The database's time ---------------------------------------------------------------------

TEST_F(LimitsTest, RecallTextsPastTheBoundAreRefusedCountedInCharacters) {
  auto bounded = RunningService::WithFreshDatabase({{"QUILLERY_QUERY_TEXT_LIMIT", "5"}});
  auto standard = RunningService::WithFreshDatabase();
  ASSERT_NE(bounded, nullptr);
  ASSERT_NE(standard, nullptr);
  struct Case {
    RunningService* service;
    std::string text;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {bounded.get(), "12345", 200, ""},
      {bounded.get(), "一二三四五", 200, ""},
      {bounded.get(), "123456", 400, "query_text 过长: 最多 5 个字符"},
      {bounded.get(), "一二三四五六", 400, "query_text 过长: 最多 5 个字符"},
      {standard.get(), std::string(1000, 'q'), 200, ""},
      {standard.get(), std::string(1001, 'q'), 400, "query_text 过长: 最多 1000 个字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    HttpReply r = c.service->call("POST", "/api/v1/memories/query",
                                  R"({"user_id":"u","query_text":")" + c.text + R"("})");
    if (c.status == 200) {
      ExpectJson(r, 200, R"({"memories":[],"query":")" + c.text + R"(","total":0,"user_id":"u"})");
    } else {
      ExpectError(r, c.status, c.error);
    }
  }
  // The user id is checked first.
  ExpectError(bounded->call("POST", "/api/v1/memories/query", R"({"query_text":"123456"})"), 400,
              "缺少 user_id");
}

TEST_F(LimitsTest, TheStatementTimeoutEndsACostlyPatternSearch) {
  // The database checks the timeout between rows, not inside one text's match: a hundred rows of
  // 256 KiB that this pattern costs about half a second each, a minute unbounded.
  auto s = RunningService::WithFreshDatabase(
      {{"QUILLERY_QUERY_TEXT_LIMIT", "0"}, {"QUILLERY_STATEMENT_TIMEOUT", "1"}});
  ASSERT_NE(s, nullptr);
  Seed(*s,
       "INSERT INTO memory_entries (user_id, content) SELECT 'u', repeat('a', 262144) FROM "
       "generate_series(1, 100)");
  const std::string pattern = std::string(1999, 'a') + "b";
  HttpReply r = s->call("POST", "/api/v1/memories/query",
                        R"({"user_id":"u","query_text":")" + pattern + R"(","limit":3})");
  // The search was stopped and counts as having found nothing; the listing found the memories,
  // which are all one.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(TotalOf(r.body), 1);
  EXPECT_EQ(Backends(*s, "active", "ILIKE"), 0);
}

// A long pattern's search keeps its place among the long searches until the database has ended
// it, also when its client has left; short ones never wait for a place.
TEST_F(LimitsTest, LongTextSearchesTakeTheirPlacesUntilTheDatabaseHasEndedThem) {
  auto s = RunningService::WithFreshDatabase({{"QUILLERY_LONG_PATTERN_SEARCHES", "1"}});
  ASSERT_NE(s, nullptr);
  // Seconds of matching that the database does not interrupt; another user with a small memory.
  Seed(*s, "INSERT INTO memory_entries (user_id, content) VALUES ('u', repeat('a', 3000000))");
  Seed(*s, "INSERT INTO memory_entries (user_id, content) VALUES ('v', 'a short note')");
  auto recall = [](const std::string& user, const std::string& text) {
    return R"({"user_id":")" + user + R"(","query_text":")" + text + R"(","limit":1})";
  };
  const std::string costly = std::string(999, 'a') + "b";

  HttpClient leaving(s->port());
  const std::string body = recall("u", costly);
  leaving.sendRaw("POST /api/v1/memories/query HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(WaitFor([&] { return Backends(*s, "active", "ILIKE") == 1; })) << s->process().log();
  leaving.close();

  // Counted in characters: 65 is long and waits for no place, whatever its user; 64 is not long.
  HttpClient other(s->port());
  ExpectJson(other.request("POST", "/api/v1/memories/query", recall("v", std::string(65, 'a'))),
             503, kBusy);
  EXPECT_EQ(Backends(*s, "active", "ILIKE"), 1) << "refused only while the search still ran";
  HttpReply shortOne =
      other.request("POST", "/api/v1/memories/query", recall("v", std::string(64, 'a')));
  EXPECT_EQ(shortOne.status, 200);

  ASSERT_TRUE(WaitFor([&] { return Backends(*s, "active", "ILIKE") == 0; }, 60s));
  EXPECT_TRUE(WaitFor([&] {
    return other.request("POST", "/api/v1/memories/query", recall("v", std::string(65, 'a')))
               .status == 200;
  }));
  // Refusals are not faults: nothing was logged for them.
  EXPECT_EQ(s->process().log().find("服务器繁忙"), std::string::npos) << s->process().log();
}

TEST_F(LimitsTest, AConnectionAttemptToADatabaseThatNeverAnswersEndsAfterItsTimeout) {
  // A listener that takes connections (the kernel does) and never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url =
      "postgres://quillery:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  auto s = RunningService::WithEnv({{"DB_URL", url}, {"QUILLERY_CONNECT_TIMEOUT", "1"}});
  ::close(silent);
  ASSERT_NE(s, nullptr);
  bool found = false;
  for (const std::string& line : SplitLines(s->process().log())) {
    found = found || MessageOf(line) ==
                         "[quillery] ⚠ 记忆存储初始化: 数据库连接失败 (数据库ping失败: timeout "
                         "expired)，将在后台每30秒重试";
  }
  EXPECT_TRUE(found) << s->process().log();
  ExpectAnswer(s->call("GET", "/api/v1/health"), 200,
               {{"Content-Type", "application/json"}, {"Content-Length", "42"}}, kHealthDegraded);
}

// ---- CPU-heavy work --------------------------------------------------------------------------

// The slowest health answer allowed while the heavy work runs. Reading the 200 rows of 3,000
// keywords stays on the I/O thread (tens of milliseconds in a normal build); a sanitizer's build
// runs it several times slower, the thread sanitizer's above a second. Held by the similarity work
// itself, health took seconds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kHealthBound = 10s;
#else
constexpr auto kHealthBound = 1s;
#endif

TEST_F(LimitsTest, HealthIsAnsweredWhileConsolidationAndRecallWorkThroughHugeKeywordSets) {
  auto s = RunningService::WithFreshDatabase();
  ASSERT_NE(s, nullptr);
  // 200 memories of 3,000 keywords each, no two alike in keywords or content: every pair's
  // keyword measure is worked out in full and none merges.
  Seed(*s,
       "INSERT INTO memory_entries (user_id, content, keywords) SELECT 'kw', 'memory ' || (SELECT "
       "string_agg(chr(19968 + abs(hashtext(g || ':' || i)) % 20000), '') FROM "
       "generate_series(1, 40) i), (SELECT '[' || string_agg('\"k' || g || '_' || i || '\"', "
       "',') || ']' FROM generate_series(1, 3000) i) FROM generate_series(1, 200) g");

  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/memories/consolidate", R"({"user_id":"kw"})"},
           {"/api/v1/memories/query", R"({"user_id":"kw","query_text":"memory","limit":30})"}}) {
    SCOPED_TRACE(route);
    std::atomic<int> status{0};
    std::thread heavy(
        [&, route = route, body = body] { status = Http(s->port(), "POST", route, body).status; });
    // Every health answer comes at once, however long the heavy request takes.
    int polls = 0;
    std::chrono::steady_clock::duration slowest{};
    do {
      const auto sent = std::chrono::steady_clock::now();
      ExpectAnswer(s->call("GET", "/api/v1/health"), 200,
                   {{"Content-Type", "application/json"}, {"Content-Length", "36"}}, kHealthOk);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      ++polls;
      std::this_thread::sleep_for(20ms);
    } while (status == 0 && polls < 3000);
    heavy.join();
    EXPECT_EQ(status, 200);
    EXPECT_LT(slowest, kHealthBound) << polls << " polls";
  }
}

TEST_F(LimitsTest, SigtermWhileAJobRunsOnTheWorkerEndsCleanlyWithinSeconds) {
  auto s = RunningService::WithFreshDatabase();
  ASSERT_NE(s, nullptr);
  // Scoring every pair of 400 contents of 2,000 random characters: seconds of worker time.
  Seed(*s,
       "INSERT INTO memory_entries (user_id, content) SELECT 'heavy', (SELECT "
       "string_agg(chr(19968 + abs(hashtext(g || ':' || i)) % 20000), '') FROM "
       "generate_series(1, 2000) i) FROM generate_series(1, 400) g");
  HttpClient heavy(s->port());
  const std::string body = R"({"user_id":"heavy"})";
  heavy.sendRaw("POST /api/v1/memories/consolidate HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  // The listing is read (its backend is idle again): the scoring runs on the worker now.
  ASSERT_TRUE(WaitFor([&] { return Backends(*s, "idle", "ORDER BY priority DESC") == 1; }))
      << s->process().log();

  const auto signalled = std::chrono::steady_clock::now();
  s->process().signal(SIGTERM);
  EXPECT_EQ(s->process().waitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  const std::string log = s->process().log();
  for (const char* report : {"Sanitizer", "runtime error", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << log;
  }
  std::vector<std::string> lines = SplitLines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[lines.size() - 2]), kStoppingLine);
  EXPECT_EQ(MessageOf(lines.back()), kStoppedLine);
  EXPECT_TRUE(heavy.read().closed);
}

// ---- Log lines and settings -----------------------------------------------------------------

TEST_F(LimitsTest, ClientTextNeverMakesALogLineOfItsOwn) {
  auto s = RunningService::WithFreshDatabase();
  ASSERT_NE(s, nullptr);
  const std::string fake = "2026/01/01 00:00:00 main.cpp:1: 🚀 伪造的一行";
  ASSERT_EQ(s->call("POST", "/api/v1/memories", R"({"user_id":"u","content":"同一句话"})").status,
            201);
  size_t mark = LogMark(*s);
  // A merge logs the summary that the (more important) new memory brings.
  ASSERT_EQ(s->call("POST", "/api/v1/memories",
                    R"({"user_id":"u","content":"同一句话","importance":6,"summary":"第一行\n)" +
                        fake + R"(\r\u2028末尾"})")
                .status,
            201);
  // A path whose id holds a control character, quoted back by the database's error.
  ASSERT_EQ(s->call("GET", "/api/v1/memories/abc%01def").status, 500);
  // Its line begins like the log fence's: the fence must not be taken for it when it comes late.
  ASSERT_TRUE(WaitFor([&] { return s->process().log().find("abc\\x01def") != std::string::npos; }));

  std::vector<std::string> messages = MessagesBeforeFence(*s, mark);
  ASSERT_EQ(messages.size(), 2u) << s->process().log();
  EXPECT_EQ(messages[0],
            "[quillery] 合并记忆 [knowledge|6★]: 第一行\\n" + fake + "\\r\\u2028末尾 (去重)");
  EXPECT_TRUE(messages[1].starts_with("[memory-handler] 获取记忆失败: 查询记忆失败: "))
      << messages[1];
  EXPECT_NE(messages[1].find("abc\\x01def"), std::string::npos) << messages[1];
  for (const std::string& line : s->linesSince(mark)) {
    EXPECT_TRUE(HasLogFormat(line)) << line;
  }
}

TEST_F(LimitsTest, ALimitThatCannotBeReadIsLoggedAndItsDefaultUsed) {
  auto s = RunningService::WithEnv({{"DB_URL", UnreachableDbUrl()},
                                    {"QUILLERY_MAX_STREAMS", "lots"},
                                    {"QUILLERY_STATEMENT_TIMEOUT", "-1"},
                                    {"QUILLERY_CONNECT_TIMEOUT", "5"}});
  ASSERT_NE(s, nullptr);
  std::vector<std::string> messages;
  for (const std::string& line : SplitLines(s->process().log()))
    messages.push_back(MessageOf(line));
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], kStartLine);
  EXPECT_EQ(
      messages[1],
      "配置: QUILLERY_MAX_STREAMS 的值 \"lots\" 无效（应为 0 到 1000000 的整数），使用默认值 8");
  EXPECT_EQ(
      messages[2],
      "配置: QUILLERY_STATEMENT_TIMEOUT 的值 \"-1\" 无效（应为 0 到 2147483 的整数），使用默认值 "
      "30");
  EXPECT_TRUE(messages[3].starts_with("配置: 端口=")) << messages[3];
}

}  // namespace
}  // namespace quillery::e2e

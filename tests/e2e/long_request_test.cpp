// Requests that wait on the database: a client that leaves ends its statement, and a shut-down
// closes busy connections without an answer. The wait is made by a lock that the test holds on the
// memory table, so the service's listing statement blocks inside PostgreSQL for as long as needed.

#include <csignal>

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

std::string ListRequest(std::string_view user) {
  return "GET /api/v1/memories?user_id=" + std::string(user) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Statements of the service's database that wait for a lock.
int WaitingStatements(const RunningService& s) {
  auto v =
      testsupport::sqlValue(*testsupport::adminConnString(),
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + s.dbName() +
                                "' AND wait_event_type = 'Lock' AND query LIKE '%memory_entries%'");
  return v ? std::stoi(*v) : -1;
}

class LongRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
    service_ = RunningService::WithFreshDatabase();
    ASSERT_NE(service_, nullptr);
    holder_ = std::make_unique<PgSession>(service_->dbUrl());
    holder_->exec("BEGIN");
    holder_->exec("LOCK TABLE memory_entries IN ACCESS EXCLUSIVE MODE");
  }
  void TearDown() override { holder_.reset(); }

  std::unique_ptr<RunningService> service_;
  std::unique_ptr<PgSession> holder_;
};

TEST_F(LongRequestTest, AClientThatLeavesEndsItsWaitingStatement) {
  RunningService& s = *service_;
  size_t mark = LogMark(s);
  HttpClient leaving(s.port()), staying(s.port());
  leaving.sendRaw(ListRequest("u1"));
  staying.sendRaw(ListRequest("u2"));
  ASSERT_TRUE(WaitFor([&] { return WaitingStatements(s) == 2; })) << WaitingStatements(s);

  leaving.close();
  // Ends while the lock is still held: the statement was cancelled, not served.
  EXPECT_TRUE(WaitFor([&] { return WaitingStatements(s) == 1; })) << WaitingStatements(s);
  EXPECT_TRUE(WaitFor([&] { return !s.linesSince(mark).empty(); }));
  std::vector<std::string> lines = s.linesSince(mark);
  ASSERT_EQ(lines.size(), 1u) << s.process().log();
  EXPECT_TRUE(MessageOf(lines[0]).starts_with("[memory-handler] 列出记忆失败: ")) << lines[0];

  holder_->exec("COMMIT");
  ExpectJson(staying.read(), 200, R"({"memories":[],"total":0,"user_id":"u2"})");
  // Every connection the pool hands out afterwards is in a clean state.
  for (int i = 0; i < 8; ++i) {
    ExpectJson(s.call("GET", "/api/v1/memories?user_id=u3"), 200,
               R"({"memories":[],"total":0,"user_id":"u3"})");
  }
}

TEST_F(LongRequestTest, SigintClosesBusyAndHalfReadConnectionsWithoutAnAnswer) {
  RunningService& s = *service_;
  HttpClient busy(s.port()), half(s.port()), idle(s.port());
  busy.sendRaw(ListRequest("u1"));
  ASSERT_TRUE(WaitFor([&] { return WaitingStatements(s) == 1; }));
  half.sendRaw(
      "POST /api/v1/memories HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n{\"user_id\":");
  ExpectAnswer(idle.request("GET", "/api/v1/health"), 200,
               {{"Content-Type", "application/json"}, {"Content-Length", "36"}}, kHealthOk);

  s.process().signal(SIGINT);
  EXPECT_EQ(s.process().waitExit(), 0);
  for (HttpClient* c : {&busy, &half, &idle}) {
    HttpReply r = c->read();
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.headers.empty());
  }
  std::vector<std::string> lines = SplitLines(s.process().log());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[lines.size() - 2]), kStoppingLine);
  EXPECT_EQ(MessageOf(lines.back()), kStoppedLine);
}

}  // namespace
}  // namespace quillery::e2e

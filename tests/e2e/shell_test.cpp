// The process as its operators see it: the start-up and shut-down lines, the health answer, the
// signals that stop it, its exit statuses, and how it serves while the database is away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

using quillery::testing::FreePort;

const Headers kHealthHeaders = {{"Content-Type", "application/json"}, {"Content-Length", "36"}};
const Headers kDegradedHeaders = {{"Content-Type", "application/json"}, {"Content-Length", "42"}};

std::vector<std::string> Messages(std::string_view log) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(log)) {
    EXPECT_TRUE(HasLogFormat(line)) << "not in the log format: " << line;
    out.push_back(MessageOf(line));
  }
  return out;
}

std::string ConfigLine(int port, std::string_view shownUrl) {
  return "配置: 端口=" + std::to_string(port) + ", 数据库=" + std::string(shownUrl) + "...";
}

// The store's line after a first attempt that could not reach the database.
void ExpectUnreachableLine(const std::string& message) {
  constexpr std::string_view kHead =
      "[quillery] ⚠ 记忆存储初始化: 数据库连接失败 (数据库ping失败: ";
  constexpr std::string_view kTail = ")，将在后台每30秒重试";
  EXPECT_TRUE(message.starts_with(kHead) && message.ends_with(kTail)) << message;
}

struct HealthTag {};
using HealthTest = SharedServiceTest<HealthTag>;

TEST_F(HealthTest, AnswersOkToEveryMethodWithoutATrailingNewline) {
  for (std::string_view method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    ExpectAnswer(call(method, "/api/v1/health", method == "POST" ? "{}" : ""), 200, kHealthHeaders,
                 kHealthOk);
  }
  // HEAD gets the same head and no body: the next answer on the connection follows at once.
  HttpClient c(svc().port());
  ExpectAnswer(c.request("HEAD", "/api/v1/health"), 200, kHealthHeaders, "");
  ExpectAnswer(c.request("GET", "/api/v1/health?verbose=1"), 200, kHealthHeaders, kHealthOk);
}

// The connection string composed from POSTGRES_* and shown masked, then the store's two success
// lines; the distinctive password appears nowhere.
TEST(StartUp, LogsItsLinesInOrderAndNeverThePassword) {
  auto admin = testsupport::adminConnString();
  if (!admin) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  std::smatch m;
  std::regex url(R"(^postgres(?:ql)?://([^:@/]+)(?::[^@]*)?@([^:/@]+):(\d+)/)");
  if (!std::regex_search(*admin, m, url)) GTEST_SKIP() << "QUILLERY_TEST_PG is not a URL";
  const std::string pgUser = m[1], pgHost = m[2], pgPort = m[3];
  testsupport::TempDatabase db(*admin);
  ASSERT_FALSE(db.url().empty());

  constexpr std::string_view kPassword = "Pw-e2e-4f1c9a";
  const int port = FreePort();
  ServiceProcess p({{"PORT", std::to_string(port)},
                    {"POSTGRES_HOST", pgHost},
                    {"POSTGRES_PORT", pgPort},
                    {"POSTGRES_USER", pgUser},
                    {"POSTGRES_PASSWORD", std::string(kPassword)},
                    {"POSTGRES_DB", db.name()},
                    {"POSTGRES_SSLMODE", "disable"}});
  ASSERT_TRUE(p.waitForLog(ListeningLine(port))) << p.log();
  ASSERT_TRUE(p.waitListening());
  // The composed URL reaches the database (the local cluster trusts its test role).
  ExpectAnswer(Http(port, "GET", "/api/v1/health"), 200, kHealthHeaders, kHealthOk);

  std::string shown = "postgres://" + pgUser + ":****@" + pgHost + ":" + pgPort + "/" + db.name();
  ASSERT_GT(shown.size(), 30u);
  shown = shown.substr(0, 30) + "...";
  EXPECT_EQ(Messages(p.log()), (std::vector<std::string>{
                                   std::string(kStartLine),
                                   ConfigLine(port, shown),
                                   "[quillery] ✅ 数据库重连成功，记忆系统已就绪",
                                   "[quillery] 记忆存储已就绪",
                                   ListeningLine(port),
                               }));
  EXPECT_TRUE(p.log().find("......\n") != std::string::npos) << "a cut URL ends in six dots";

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
  std::vector<std::string> all = Messages(p.log());
  ASSERT_EQ(all.size(), 7u) << p.log();
  EXPECT_EQ(all[5], kStoppingLine);
  EXPECT_EQ(all[6], kStoppedLine);
  EXPECT_EQ(p.log().find(kPassword), std::string::npos) << p.log();
}

TEST(ShutDown, SigintAndSigtermEachStopTheServiceWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    // 27 bytes once masked: shown whole, then the format's three dots.
    auto s = RunningService::WithEnv({{"DB_URL", "postgres://a:Sig-pw-93b@[::1]:1/d"}});
    ASSERT_NE(s, nullptr);
    ExpectAnswer(s->call("GET", "/api/v1/health"), 200, kDegradedHeaders, kHealthDegraded);
    s->process().signal(sig);
    ASSERT_EQ(s->process().waitExit(), 0);
    std::vector<std::string> lines = Messages(s->process().log());
    ASSERT_EQ(lines.size(), 6u) << s->process().log();
    EXPECT_EQ(lines[0], kStartLine);
    EXPECT_EQ(lines[1], ConfigLine(s->port(), "postgres://a:****@[::1]:1/d"));
    ExpectUnreachableLine(lines[2]);
    EXPECT_EQ(lines[3], ListeningLine(s->port()));
    EXPECT_EQ(lines[4], kStoppingLine);
    EXPECT_EQ(lines[5], kStoppedLine);
    EXPECT_EQ(s->process().log().find("Sig-pw-93b"), std::string::npos);
  }
}

TEST(ShutDown, APortInUseEndsTheProcessWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    int candidate = FreePort();
    addr.sin_port = htons(static_cast<uint16_t>(candidate));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port = candidate;
  }
  ASSERT_NE(port, 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  ServiceProcess p({{"PORT", std::to_string(port)}, {"DB_URL", UnreachableDbUrl()}});
  EXPECT_EQ(p.waitExit(), 1);
  ::close(fd);
  std::vector<std::string> lines = Messages(p.log());
  ASSERT_EQ(lines.size(), 5u) << p.log();
  EXPECT_EQ(lines[0], kStartLine);
  ExpectUnreachableLine(lines[2]);
  // The listening line comes before the attempt to listen.
  EXPECT_EQ(lines[3], ListeningLine(port));
  EXPECT_EQ(lines[4], "服务启动失败: 监听地址 \":" + std::to_string(port) +
                          "\" 失败: bind: Address already in use");
}

// A service whose database does not answer: it serves, degraded.
struct DownTag {};
using DatabaseDownTest = SharedServiceTest<DownTag, Database::Unreachable>;

TEST_F(DatabaseDownTest, StartsDegradedWithItsLinesInOrder) {
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    ExpectAnswer(call(method, "/api/v1/health"), 200, kDegradedHeaders, kHealthDegraded);
  }
  std::vector<std::string> lines = Messages(svc().process().log());
  ASSERT_GE(lines.size(), 4u) << svc().process().log();
  EXPECT_EQ(lines[0], kStartLine);
  // More than 30 bytes once masked: cut, so the line ends in six dots.
  EXPECT_EQ(lines[1], ConfigLine(svc().port(), "postgres://quillery:****@127.0..."));
  ExpectUnreachableLine(lines[2]);
  EXPECT_EQ(lines[3], ListeningLine(svc().port()));
  EXPECT_EQ(svc().process().log().find("unreachable-pw"), std::string::npos);
}

TEST_F(DatabaseDownTest, DataRoutesAnswerTheNotReadyErrorAndLogIt) {
  const std::string id = "/api/v1/memories/6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f";
  const std::string thinkingId = "/api/v1/thinking/6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f";
  struct Case {
    std::string method, target, body, logged;
  } cases[] = {
      {"GET", "/api/v1/memories?user_id=u1", "", "列出记忆失败"},
      {"POST", "/api/v1/memories", R"({"user_id":"u1","content":"c"})", "创建记忆失败"},
      {"GET", id, "", "获取记忆失败"},
      {"PUT", id, "{}", "更新记忆失败"},
      {"DELETE", id, "", "删除记忆失败"},
      {"GET", "/api/v1/memories/categories?user_id=u1", "", "获取分类统计失败"},
      {"POST", "/api/v1/memories/consolidate", R"({"user_id":"u1"})", "合并记忆失败"},
      {"POST", "/api/v1/memories/decay", R"({"user_id":"u1"})", "衰减记忆失败"},
      {"GET", "/api/v1/thinking", "", "查询思考日志失败"},
      {"POST", "/api/v1/thinking", R"({"content":"c"})", "保存思考日志失败"},
      {"GET", thinkingId, "", "获取思考日志失败"},
      {"GET", "/api/v1/thinking/stats", "", "获取思考日志统计失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t mark = LogMark(svc());
    HttpReply r = call(c.method, c.target, c.body);
    EXPECT_EQ(ExpectLoggedFailure(svc(), mark, r, c.logged), kNotReady);
  }
}

TEST_F(DatabaseDownTest, InputChecksComeBeforeTheStoreAndAreNotLogged) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/memories", "", 400, "缺少 user_id 参数"},
      {"POST", "/api/v1/memories", R"({"user_id":"u1"})", 400, "缺少 user_id 或 content"},
      {"GET", "/api/v1/memories/", "", 400, "缺少记忆 ID"},
      {"POST", "/api/v1/memories/consolidate", "{}", 400, "缺少 user_id"},
      {"POST", "/api/v1/thinking", "{}", 400, "缺少 content"},
      {"PUT", "/api/v1/thinking", "", 405, "method not allowed"},
  };
  size_t mark = LogMark(svc());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ExpectError(call(c.method, c.target, c.body), c.status, c.message);
  }
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
}

TEST_F(DatabaseDownTest, RecallAnswersAnEmptyList) {
  size_t mark = LogMark(svc());
  ExpectJson(call("POST", "/api/v1/memories/query", R"({"user_id":"u1","query_text":"cats"})"), 200,
             R"({"memories":[],"query":"cats","total":0,"user_id":"u1"})");
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillery::e2e

#pragma once
// End-to-end test support: a running service over a fresh database, exact answer checks, and a
// database session that a test keeps open (to hold locks that make requests wait).

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pg_fixture.hpp"
#include "support/service_process.hpp"

namespace quillery::e2e {

using quillery::testing::Http;
using quillery::testing::HttpClient;
using quillery::testing::HttpReply;
using quillery::testing::ServiceProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kStartLine = "🧠 Quillery 启动中...";
inline constexpr std::string_view kStoppingLine = "正在关闭 Quillery...";
inline constexpr std::string_view kStoppedLine = "Quillery 已关闭";
inline constexpr std::string_view kNotReady = "记忆系统未就绪: 数据库连接不可用，正在后台重试连接";
inline constexpr std::string_view kHealthOk = R"({"status":"ok","service":"quillery"})";
inline constexpr std::string_view kHealthDegraded = R"({"status":"degraded","service":"quillery"})";

// "🚀 Quillery 已启动在端口 <port>".
std::string ListeningLine(int port);

// A connection string to a port of this machine where nothing listens.
std::string UnreachableDbUrl(std::string_view password = "unreachable-pw");

// One service process; with a database of its own when started by WithFreshDatabase.
class RunningService {
 public:
  // A fresh database (QUILLERY_TEST_PG must be set) given as DB_URL, plus `env`. Waits until the
  // service listens; failures are reported as test failures and give nullptr. `prepare`, when
  // given, runs on the new database's URL before the service starts.
  static std::unique_ptr<RunningService> WithFreshDatabase(
      std::map<std::string, std::string> env = {},
      const std::function<void(const std::string& url)>& prepare = {});
  // Exactly `env` (plus what ServiceProcess adds); waits until the service listens.
  static std::unique_ptr<RunningService> WithEnv(std::map<std::string, std::string> env);

  ServiceProcess& process() { return *process_; }
  int port() const { return process_->port(); }
  // The service's database ("" without one).
  std::string dbUrl() const { return db_ ? db_->url() : std::string(); }
  std::string dbName() const { return db_ ? db_->name() : std::string(); }

  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Http(port(), method, target, body);
  }

  // Log lines written since `mark` (a size of log() taken earlier), whole lines only.
  std::vector<std::string> linesSince(size_t mark) const;

 private:
  std::unique_ptr<testsupport::TempDatabase> db_;
  std::unique_ptr<ServiceProcess> process_;
};

// The log split into lines (without their newlines).
std::vector<std::string> SplitLines(std::string_view log);
// The message part of a log line ("YYYY/MM/DD HH:MM:SS file.cpp:N: message"), or the whole line
// when it does not have that shape.
std::string MessageOf(std::string_view line);
// True when the line has the fixed log format.
bool HasLogFormat(std::string_view line);

// The size of the log so far, to look at the lines written after it.
size_t LogMark(RunningService& s);
// Sends a request that the service answers 500 and logs (GET of the memory "log-fence"), waits for
// its line, and returns the messages of the lines written since `mark` before it. Lines come in
// the order of the requests that wrote them, so this tells what earlier requests logged.
std::vector<std::string> MessagesBeforeFence(RunningService& s, size_t mark);
// A 500 error envelope whose message the service logged just before as the one line
// "[memory-handler] <what>: <message>" since `mark`. Returns the message.
std::string ExpectLoggedFailure(RunningService& s, size_t mark, const HttpReply& r,
                                std::string_view what);

// Checks status, every header but Date (names and values, in wire order), that exactly one Date
// header of the HTTP date form is there, and the body bytes.
void ExpectAnswer(const HttpReply& r, int status, const Headers& headers, std::string_view body);
// A JSON answer of the service: Content-Type application/json and the body `doc` followed by
// exactly one newline.
void ExpectJson(const HttpReply& r, int status, std::string_view doc);
// A JSON answer whose body, once normalized (Normalize), is `doc` followed by one newline.
void ExpectNormalizedJson(const HttpReply& r, int status, std::string_view doc);
// The error envelope {"error":message}.
void ExpectError(const HttpReply& r, int status, std::string_view message);

// The body with every UUID replaced by <id> and every instant other than the zero one by <time>.
// Instants are only recognised in their exact form (RFC 3339, fraction without trailing zeros,
// "Z" or an offset), so a malformed one stays visible.
std::string Normalize(std::string_view body);
// The value of the first "id" key holding a UUID, or "".
std::string FirstId(std::string_view body);

// `s` as a JSON string literal (quotes and backslashes escaped), for building bodies.
std::string Quote(std::string_view s);
// Every string value of `key` in the document, in order, escapes left as they are.
std::vector<std::string> StringValues(std::string_view doc, std::string_view key);
// The text of an error envelope {"error":"..."} with the escapes \" and \\ undone; "" when the
// body is not one.
std::string ErrorText(std::string_view body);

// A memory record as the service writes it (JSON form, keys in field order). Text fields hold
// their JSON-escaped text; `keywords` is the raw JSON value. The defaults are those of a memory
// created with only a user and a content, as the create answer shows it after an insert.
struct MemoryView {
  std::string id = "<id>";
  std::string user;
  std::string content;
  std::string summary;
  std::string category = "knowledge";
  long long priority = 0;
  long long importance = 5;
  std::string keywords = "null";
  std::string session;
  std::string source = "manual";
  long long accessCount = 0;
  std::string lastAccess = "0001-01-01T00:00:00Z";
  std::string createdAt = "<time>";
  std::string updatedAt = "0001-01-01T00:00:00Z";
};
std::string MemoryJson(const MemoryView& m);

// The "total" of a list answer, or -1.
long long TotalOf(std::string_view body);

// A blocking session of the test's own on a database, kept open across statements.
class PgSession {
 public:
  explicit PgSession(const std::string& url);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs one statement; a failure fails the running test.
  void exec(std::string_view sql);

 private:
  PGconn* conn_ = nullptr;
};

// Waits until `done()` holds; false when `timeout` passes first.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How a shared service is started: over a fresh database of its own, or with a database URL where
// nothing listens (the service then runs degraded and needs no PostgreSQL at all).
enum class Database { Fresh, Unreachable };

// A fixture whose tests share one service for the whole suite (starting one costs a database and a
// process). Each test uses its own user id (user()), so tests stay independent of one another and
// of their order.
template <class Tag, Database kDatabase = Database::Fresh>
class SharedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kDatabase == Database::Unreachable) {
      service_ = RunningService::WithEnv({{"DB_URL", UnreachableDbUrl()}});
    } else if (testsupport::adminConnString()) {
      service_ = RunningService::WithFreshDatabase();
    }
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    if (kDatabase == Database::Fresh && !testsupport::adminConnString()) {
      GTEST_SKIP() << "QUILLERY_TEST_PG is not set (scripts/pg-local.sh env)";
    }
    ASSERT_NE(service_, nullptr) << "the service did not start";
    ASSERT_EQ(service_->process().waitExit(std::chrono::milliseconds(0)), -1)
        << "the service has ended:\n"
        << service_->process().log();
  }

  static RunningService& svc() { return *service_; }
  static HttpReply call(std::string_view method, std::string_view target,
                        std::string_view body = {}) {
    return service_->call(method, target, body);
  }
  // A user id of this test alone.
  static std::string user() {
    return std::string("u_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static inline std::unique_ptr<RunningService> service_;
};

}  // namespace quillery::e2e

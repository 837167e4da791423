// The metrics listener (METRICS_ADDR): its answers, what the counters say after known requests, the
// exposition as promtool reads it, and a real Prometheus scraping the service.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

namespace fs = std::filesystem;
using quillery::testing::FreePort;

// The media type of the Prometheus text format. The test compares the whole header value, so a
// change in the version, charset or spacing fails it.
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The path of `name` on PATH, or "".
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  // getenv gives null when PATH is unset, and building a stream from null is undefined, hence the
  // fallback to the usual directories.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    // The first directory with an executable match wins, which is the order a shell searches in.
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A directory of the test's own, removed with everything in it.
struct TempDir {
  // Stays empty when the directory could not be made. Tests assert on this before they use it, and
  // the destructor then removes nothing.
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "quillery-metrics-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure instead of throwing, which would end the
    // process if it left a destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement. Programs
// started afterwards read a complete file.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", so this can be used in failure messages even when the
// program never wrote its output.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of an exposition that belong to the samples of `name` (its own and, for a histogram,
// its _bucket, _sum and _count), in order.
std::vector<std::string> Samples(std::string_view exposition, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(exposition)) {
    if (line.rfind(name, 0) != 0) continue;
    // The character after the name decides whether the name really ends there; a longer name that
    // merely starts alike is left out. The '\0' covers a line that is nothing but the name.
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next == ' ' || next == '{') out.push_back(line);
  }
  return out;
}

// The one sample line of `name` with exactly these labels (as written: `{a="x",b="y"}` or ""),
// or "" when there is none.
std::string Sample(std::string_view exposition, std::string_view name, std::string_view labels) {
  // The trailing space closes the match: with empty labels, a series that has labels does not fit,
  // nor does a longer name. Labels must be in the order in which the exposition writes them.
  const std::string prefix = std::string(name) + std::string(labels) + " ";
  for (const std::string& line : SplitLines(exposition)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return {};
}

// A service with a fresh database and a metrics port of its own. The port is chosen by the member
// initializer, so it is known when the constructor puts it into METRICS_ADDR. `service` can be
// null, which the tests assert against before using it.
struct MetricsService {
  int metricsPort = FreePort();
  std::unique_ptr<RunningService> service;

  explicit MetricsService(std::map<std::string, std::string> env = {}) {
    // Set after the caller's settings are taken in, so it wins over a METRICS_ADDR among them. The
    // map is a by-value copy and the caller's own stays as it was.
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
    service = RunningService::WithFreshDatabase(std::move(env));
  }
  HttpReply scrape(std::string_view method = "GET", std::string_view target = "/metrics") {
    return Http(metricsPort, method, target);
  }
};

struct MetricsTag {};
// The fixture only skips when no database is configured. The service is started in each test
// instead, because exact counter values are compared and requests from another test would add to
// them.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::adminConnString()) {
      GTEST_SKIP() << "QUILLERY_TEST_PG is not set (scripts/pg-local.sh env)";
    }
  }
};

TEST_F(MetricsTest, TheListenerAnswersOnlyItsOwnPathAndTheApiIsUnchanged) {
  MetricsService m;
  ASSERT_NE(m.service, nullptr);
  // Waits for the announcement before the first scrape and checks that it names the chosen port.
  ASSERT_TRUE(m.service->process().waitForLog(
      "📈 指标已开启: http://127.0.0.1:" + std::to_string(m.metricsPort) + "/metrics"));

  HttpReply r = m.scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kContentType);
  // The full list of header names is compared, so an additional header fails the test.
  EXPECT_EQ(r.headerNames(), (std::vector<std::string>{"content-type", "content-length"}));
  // A family shows once it has a series; these have theirs from the start.
  for (std::string_view type : {"# TYPE quillery_http_requests_in_flight gauge\n",
                                "# TYPE quillery_http_request_duration_seconds histogram\n",
                                "# TYPE quillery_db_ready gauge\n"}) {
    EXPECT_NE(r.body.find(type), std::string::npos) << type;
  }

  // Unlike the 404 text below, this body has no newline at its end. Both lengths are computed from
  // the strings so that they follow the text.
  const std::string body405 = "405 Method Not Allowed";
  ExpectAnswer(m.scrape("POST"), 405,
               {{"Content-Type", "text/plain; charset=utf-8"},
                {"Allow", "GET, HEAD"},
                {"Content-Length", std::to_string(body405.size())}},
               body405);
  HttpReply head = m.scrape("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The router's own answers, on either listener: the API does not serve /metrics.
  const std::string notFound = "404 page not found\n";
  const Headers notFoundHead{{"Content-Type", "text/plain; charset=utf-8"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Content-Length", std::to_string(notFound.size())}};
  ExpectAnswer(m.scrape("GET", "/api/v1/health"), 404, notFoundHead, notFound);
  ExpectAnswer(m.service->call("GET", "/metrics"), 404, notFoundHead, notFound);
  ExpectAnswer(m.service->call("GET", "/api/v1/health"), 200,
               {{"Content-Type", "application/json"},
                {"Content-Length", std::to_string(kHealthOk.size())}},
               kHealthOk);
}

TEST_F(MetricsTest, CountersFollowTheRequestsTheServiceAnswered) {
  MetricsService m;
  ASSERT_NE(m.service, nullptr);
  RunningService& s = *m.service;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.call("GET", "/api/v1/health").status, 200);
  // A record's path counts under its route's pattern.
  EXPECT_EQ(s.call("GET", "/api/v1/memories/6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f").status, 404);
  // Two different unknown paths share the one route label "unmatched", which therefore reads 2. A
  // label per path would let clients create series without bound.
  EXPECT_EQ(s.call("GET", "/no/such/path/1").status, 404);
  EXPECT_EQ(s.call("GET", "/no/such/path/2").status, 404);
  // HTTP methods are case-sensitive, so "get" is not GET. It is answered all the same but counted
  // with the method "other": GET shows 3 for this route, while the duration count, which has no
  // method label, shows 4.
  EXPECT_EQ(s.call("get", "/api/v1/health").status, 200);
  EXPECT_EQ(s.call("PATCH", "/api/v1/memories").status, 405);
  const std::string memory = R"({"user_id":"m1","content":"the cat sleeps on the warm mat"})";
  EXPECT_EQ(s.call("POST", "/api/v1/memories", memory).status, 201);
  // Both creates answer 201, so the request counter reads 2, while the intake counter splits them
  // into one saved and one merged.
  EXPECT_EQ(s.call("POST", "/api/v1/memories", memory).status, 201);  // folded into the first
  EXPECT_EQ(s.call("POST", "/api/v1/thinking", R"({"content":"c"})").status, 201);
  // One recall with one result: the two creates left a single memory to find.
  EXPECT_EQ(
      s.call("POST", "/api/v1/memories/query", R"({"user_id":"m1","query_text":"cat"})").status,
      200);
  // Too large a body: refused unread.
  const std::string big(8 * 1024 * 1024 + 1, 'x');
  // The body is 8 MiB plus one byte, 8388609 bytes in all.
  EXPECT_EQ(s.call("POST", "/api/v1/memories", big).status, 413);

  // The service may not have seen the clients' connections close yet, nor finished with the last
  // answer the client has already read.
  std::string e;
  // `e` keeps the last scrape, and the checks below all read that one snapshot. The scrape's own
  // connection must not be counted in these gauges, or they could not reach 0 while it is being
  // answered.
  EXPECT_TRUE(WaitFor([&] {
    e = m.scrape().body;
    return Sample(e, "quillery_http_open_connections", "") == "quillery_http_open_connections 0" &&
           Sample(e, "quillery_http_requests_in_flight", "") ==
               "quillery_http_requests_in_flight 0";
  })) << e;
  struct Case {
    std::string name, labels, value;
  } cases[] = {
      {"quillery_http_requests_total", R"({method="GET",route="/api/v1/health",status="200"})",
       "3"},
      {"quillery_http_requests_total", R"({method="other",route="/api/v1/health",status="200"})",
       "1"},
      {"quillery_http_requests_total",
       R"({method="GET",route="/api/v1/memories/{id}",status="404"})", "1"},
      {"quillery_http_requests_total", R"({method="GET",route="unmatched",status="404"})", "2"},
      {"quillery_http_requests_total", R"({method="PATCH",route="/api/v1/memories",status="405"})",
       "1"},
      {"quillery_http_requests_total", R"({method="POST",route="/api/v1/memories",status="201"})",
       "2"},
      {"quillery_http_request_duration_seconds_count", R"({route="/api/v1/health"})", "4"},
      {"quillery_http_request_duration_seconds_count", R"({route="unmatched"})", "2"},
      {"quillery_http_request_duration_seconds_count", R"({route="/api/v1/thinking/stats"})", "0"},
      {"quillery_http_refused_requests_total", R"({reason="body_too_large"})", "1"},
      {"quillery_http_refused_requests_total", R"({reason="access_control"})", "0"},
      {"quillery_intakes_total", R"({outcome="saved"})", "1"},
      {"quillery_intakes_total", R"({outcome="merged"})", "1"},
      {"quillery_recalls_total", "", "1"},
      {"quillery_recall_results_total", "", "1"},
      {"quillery_thinking_logs_saved_total", "", "1"},
      {"quillery_db_ready", "", "1"},
      {"quillery_db_pool_in_use_connections", "", "0"},
      {"quillery_db_pool_waiters", "", "0"},
      {"quillery_db_reconnect_attempts_total", "", "1"},
      {"quillery_db_reconnects_total", "", "1"},
      {"quillery_db_migration_failures_total", "", "0"},
  };
  // Whole sample lines are compared as text. A series that does not exist gives "" and fails, so
  // the cases expecting 0 also prove that the series is present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + c.labels);
    EXPECT_EQ(Sample(e, c.name, c.labels), c.name + c.labels + " " + c.value);
  }
  // Every route of the table has its series from the start; raw paths never become labels.
  EXPECT_EQ(e.find("/no/such"), std::string::npos);
  EXPECT_EQ(e.find("6f1f3c2e"), std::string::npos);
  // The pool holds what the requests left idle; statements are named by verb and table.
  const std::string open = Sample(e, "quillery_db_pool_open_connections", "");
  // The offset found in the first line is used on the second as well. That works because "open"
  // and "idle" are equally long, so the value starts at the same place in both lines.
  EXPECT_EQ(open.substr(open.rfind(' ')),
            Sample(e, "quillery_db_pool_idle_connections", "").substr(open.rfind(' ')));
  // Rules out that the equality above held only because both gauges were 0.
  EXPECT_NE(open, "quillery_db_pool_open_connections 0");
  EXPECT_NE(
      Sample(e, "quillery_db_statement_duration_seconds_count", R"({statement="insert_memory_entries"})"),
      "");
  // Their values vary from run to run, so only the presence of exactly one sample is checked.
  for (std::string_view name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                                "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(Samples(e, name).size(), 1u) << name;
  }
}

TEST_F(MetricsTest, RefusalsOfTheAccessGateAreCounted) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // One key for user a, and its line of the keys file.
  FILE* pipe = ::popen((std::string(QUILLERY_BINARY) + " new-key k1 a 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512];
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the command and returns its status. It comes after the read loop has reached
  // the end of the output, so the command cannot be stuck on a full pipe.
  ASSERT_EQ(::pclose(pipe), 0);
  std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u);
  const std::string key = lines[0];
  // The first line is the key that the client presents; only the second goes into the file. The
  // file has to exist before the service starts with its path in the environment.
  WriteFile(dir.path / "keys", lines[1] + "\n");

  MetricsService m({{"API_KEYS_FILE", (dir.path / "keys").string()}});
  ASSERT_NE(m.service, nullptr);
  HttpClient c(m.service->port());
  // No key gives 401; user a's key gives 403 for user b's memories and 200 for a's own. All three
  // requests go through one client.
  EXPECT_EQ(c.request("GET", "/api/v1/memories?user_id=a").status, 401);
  EXPECT_EQ(c.request("GET", "/api/v1/memories?user_id=b", {}, {{"Authorization", "Bearer " + key}})
                .status,
            403);
  EXPECT_EQ(c.request("GET", "/api/v1/memories?user_id=a", {}, {{"Authorization", "Bearer " + key}})
                .status,
            200);
  const std::string e = m.scrape().body;
  // The 401 and the 403 make 2; the request that was let through adds nothing.
  EXPECT_EQ(Sample(e, "quillery_http_refused_requests_total", R"({reason="access_control"})"),
            R"(quillery_http_refused_requests_total{reason="access_control"} 2)");
  // A refused request is also counted in the ordinary request counter, under its route and status.
  EXPECT_EQ(
      Sample(e, "quillery_http_requests_total",
             R"({method="GET",route="/api/v1/memories",status="403"})"),
      R"(quillery_http_requests_total{method="GET",route="/api/v1/memories",status="403"} 1)");
}

TEST_F(MetricsTest, PromtoolAcceptsTheExposition) {
  const std::string promtool = FindProgram("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (package prometheus)";
  MetricsService m;
  ASSERT_NE(m.service, nullptr);
  EXPECT_EQ(m.service->call("GET", "/api/v1/health").status, 200);
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  WriteFile(dir.path / "exposition", m.scrape().body);
  // The shell feeds the exposition to promtool's standard input and collects both output streams
  // in one file, which is shown if the check fails.
  const std::string cmd = promtool + " check metrics < " + (dir.path / "exposition").string() +
                          " > " + (dir.path / "out").string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir.path / "out");
}

// A Prometheus server of the test's own on a free loopback port, scraping `target` every second.
class Prometheus {
 public:
  Prometheus(const std::string& binary, const fs::path& dir, int target) : port_(FreePort()) {
    // No metrics path is configured because Prometheus scrapes /metrics by default, which is the
    // listener's path. The one-second interval replaces a default of a minute, which would use up
    // the whole wait in the test.
    WriteFile(dir / "prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: quillery\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(target) + "']\n");
    // The argument strings are built before the fork, which leaves the child little to do before
    // it becomes Prometheus.
    const std::string config = "--config.file=" + (dir / "prometheus.yml").string();
    const std::string storage = "--storage.tsdb.path=" + (dir / "data").string();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string log = (dir / "prometheus.log").string();
    pid_ = ::fork();
    // The child sends both output streams to the log file. If exec fails it leaves through _exit,
    // so the exit handlers and buffered output inherited from the test process are not run a
    // second time.
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
      ::execl(binary.c_str(), binary.c_str(), config.c_str(), storage.c_str(), listen.c_str(),
              "--log.level=warn", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Prometheus() {
    // After a failed fork the pid is -1, and kill with -1 would signal every process that the user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Gives the server up to 100 times 0.1 seconds, about ten seconds, to stop. The loop also ends
    // as soon as waitpid has reaped it.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(100'000);
    // Returns 0 only while the child still runs. If the loop has already reaped it, the call gives
    // -1 and no SIGKILL goes to a pid that may by now belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would signal and reap it.
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The value of an instant query with one result, or "" (no result yet, no answer).
  std::string query(std::string_view expr) const {
    std::string target = "/api/v1/query?query=";
    // The bytes are taken as unsigned because isalnum is undefined for negative values and %02X
    // would print a sign-extended one too wide. As an example, '{' becomes %7B and a space %20.
    for (unsigned char ch : expr) {
      if (std::isalnum(ch) || ch == '_') {
        target += static_cast<char>(ch);
      } else {
        // Room for the percent sign, two hex digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        target += hex;
      }
    }
    HttpReply r = Http(port_, "GET", target);
    if (r.status != 200) return {};
    // Matches an answer with exactly one series and captures its value: `[1.5,"5"]` gives 5. An
    // empty result or several series do not match and give "", which the caller treats as not
    // ready yet.
    static const std::regex one(
        R"re(^\{"status":"success","data":\{"resultType":"vector","result":\[\{"metric":\{[^}]*\},"value":\[[0-9.]+,"([^"]*)"\]\}\]\}\}$)re");
    std::smatch m;
    if (!std::regex_match(r.body, m, one)) return {};
    return m[1];
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST_F(MetricsTest, APrometheusServerScrapesTheService) {
  const std::string binary = FindProgram("prometheus");
  if (binary.empty()) GTEST_SKIP() << "prometheus is not installed (package prometheus)";
  MetricsService m;
  ASSERT_NE(m.service, nullptr);
  // All requests are made before Prometheus starts, so the counters no longer move and whichever
  // scrape is queried shows 5 and 1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.service->call("GET", "/api/v1/health").status, 200);
  EXPECT_EQ(m.service->call("GET", "/api/v1/memories?user_id=p1").status, 200);

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Declared after the directory and the service, so it is destroyed first: the server has stopped
  // before its data directory is removed.
  Prometheus prometheus(binary, dir.path, m.metricsPort);
  struct Case {
    std::string expr, value;
  } cases[] = {
      {R"(up{job="quillery"})", "1"},
      {R"(quillery_http_requests_total{route="/api/v1/health",method="GET",status="200"})", "5"},
      {R"(quillery_http_requests_total{route="/api/v1/memories",method="GET",status="200"})", "1"},
      {"quillery_db_ready", "1"},
      {"quillery_db_pool_in_use_connections", "0"},
      {"quillery_db_pool_waiters", "0"},
      {"quillery_db_pool_open_connections - quillery_db_pool_idle_connections", "0"},
      {"quillery_db_pool_open_connections >= bool 1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // Lives outside the lambda so that the failure message can show the value seen last.
    std::string got;
    // Prometheus needs a moment to start and take its first scrapes.
    EXPECT_TRUE(WaitFor([&] { return (got = prometheus.query(c.expr)) == c.value; },
                        std::chrono::seconds(60)))
        << "last value: '" << got << "'\n"
        << ReadFile(dir.path / "prometheus.log");
  }
}

}  // namespace
}  // namespace quillery::e2e

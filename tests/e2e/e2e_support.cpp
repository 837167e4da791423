/*
 * Starts service processes for end-to-end tests, with or without a temporary database, and checks
 * their HTTP answers and log output byte for byte. A test usually takes a log mark, sends requests
 * through a RunningService, then reads what was logged after that mark. Answer checks build on one
 * another: the JSON and error checks end in ExpectAnswer, and volatile ids and times are first
 * replaced by Normalize. Log lines arrive separately from the answers, so the log helpers poll
 * against a deadline instead of reading once. Problems are reported as gtest failures, and the
 * helpers then return a fallback value such as nullptr or an empty list.
 */
#include "e2e/e2e_support.hpp"

#include <regex>
#include <thread>

namespace quillery::e2e {

namespace {

// The trailing space belongs to the prefix, so whatever follows a match is exactly the message.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.+-]+\.cpp:\d+: )");
const std::regex kHttpDate(
    R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
// Lower-case hex only: an upper-case UUID is not replaced and shows up as a difference.
const std::regex kUuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
// A stored instant: microseconds at most, never a trailing zero in the fraction.
const std::regex kInstant(
    R"re("\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,5}[1-9])?(Z|[+-]\d{2}:\d{2})")re");
// Allows no space around the colon, so it finds ids in compact JSON only; group 1 is the bare
// UUID.
const std::regex kIdKey(
    R"re("id":"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")re");

// Waits in two steps, for the log line and then for the port to listen, so that a failure tells
// which of them was missing. Both failures attach the log.
bool startAndWait(ServiceProcess& p) {
  if (!p.waitForLog(ListeningLine(p.port()))) {
    ADD_FAILURE() << "no listening line:\n" << p.log();
    return false;
  }
  if (!p.waitListening()) {
    ADD_FAILURE() << "the service does not listen:\n" << p.log();
    return false;
  }
  return true;
}

}  // namespace

std::string ListeningLine(int port) {
  return "🚀 Quillery 已启动在端口 " + std::to_string(port);
}

// The password goes into the URL as it is, so characters with a meaning in URLs must already be
// percent-encoded.
std::string UnreachableDbUrl(std::string_view password) {
  return "postgres://quillery:" + std::string(password) +
         "@127.0.0.1:" + std::to_string(quillery::testing::FreePort()) +
         "/quillery?sslmode=disable";
}

std::unique_ptr<RunningService> RunningService::WithFreshDatabase(
    std::map<std::string, std::string> env,
    const std::function<void(const std::string& url)>& prepare) {
  auto admin = testsupport::adminConnString();
  if (!admin) {
    ADD_FAILURE() << "QUILLERY_TEST_PG is not set";
    return nullptr;
  }
  auto s = std::unique_ptr<RunningService>(new RunningService);
  s->db_ = std::make_unique<testsupport::TempDatabase>(*admin);
  if (s->db_->url().empty()) return nullptr;
  if (prepare) prepare(s->db_->url());
  // emplace keeps an existing entry, so a DB_URL already in `env` wins over the fresh database.
  env.emplace("DB_URL", s->db_->url());
  s->process_ = std::make_unique<ServiceProcess>(std::move(env));
  // On failure `s` is destroyed here. Members go in reverse order of declaration, so the process
  // object goes before the database it uses; keep db_ declared first.
  if (!startAndWait(*s->process_)) return nullptr;
  return s;
}

std::unique_ptr<RunningService> RunningService::WithEnv(std::map<std::string, std::string> env) {
  auto s = std::unique_ptr<RunningService>(new RunningService);
  s->process_ = std::make_unique<ServiceProcess>(std::move(env));
  if (!startAndWait(*s->process_)) return nullptr;
  return s;
}

std::vector<std::string> RunningService::linesSince(size_t mark) const {
  std::string log = process_->log();
  // substr throws when the start lies past the end, hence the min. The views point into the local
  // `log`, which is fine because SplitLines returns owned strings.
  return SplitLines(std::string_view(log).substr(std::min(mark, log.size())));
}

// Only text ended by a newline counts: "a\nb\nc" gives "a" and "b", and "c" appears in a later
// call once its newline has arrived.
std::vector<std::string> SplitLines(std::string_view log) {
  std::vector<std::string> out;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    if (nl == std::string_view::npos) break;  // a line still being written
    out.emplace_back(log.substr(0, nl));
    log.remove_prefix(nl + 1);
  }
  return out;
}

bool HasLogFormat(std::string_view line) {
  std::string s(line);
  return std::regex_search(s, kLogLine);
}

std::string MessageOf(std::string_view line) {
  std::string s(line);
  std::smatch m;
  if (!std::regex_search(s, m, kLogLine)) return s;
  return m.suffix().str();
}

// The condition is tested before the clock, so `done` runs at least once even with a zero timeout.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A byte offset into the log, not a line count; linesSince expects the same unit.
size_t LogMark(RunningService& s) {
  return s.process().log().size();
}

std::vector<std::string> MessagesBeforeFence(RunningService& s, size_t mark) {
  HttpReply fence = s.call("GET", "/api/v1/memories/log-fence");
  EXPECT_EQ(fence.status, 500) << fence.body;
  constexpr std::string_view kFence = "[memory-handler] 获取记忆失败: ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> lines = s.linesSince(mark);
    // Only the last whole line is compared with the fence, so nothing else may be logging
    // meanwhile: a line after the fence would keep this loop waiting until the deadline.
    if (!lines.empty() && MessageOf(lines.back()).starts_with(kFence)) {
      lines.pop_back();
      std::vector<std::string> out;
      for (const std::string& l : lines) out.push_back(MessageOf(l));
      return out;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the fence request was not logged:\n" << s.process().log();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ExpectLoggedFailure(RunningService& s, size_t mark, const HttpReply& r,
                                std::string_view what) {
  std::string message = ErrorText(r.body);
  EXPECT_FALSE(message.empty()) << "not an error envelope: " << r.body;
  // ExpectError quotes the decoded message again and compares bytes, so this also proves that the
  // envelope uses no escapes other than \" and \\.
  ExpectError(r, 500, message);
  std::string line = "[memory-handler] " + std::string(what) + ": " + message;
  // The line is written before the answer, but reaches the log reader on its own time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines;
  // Stops at the first whole line; the count below then catches extra lines that have arrived by
  // that time.
  while ((lines = s.linesSince(mark)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(lines.size(), 1u) << s.process().log().substr(mark);
  if (!lines.empty()) {
    EXPECT_EQ(MessageOf(lines.front()), line);
  }
  return message;
}

void ExpectAnswer(const HttpReply& r, int status, const Headers& headers, std::string_view body) {
  EXPECT_FALSE(r.closed) << "the connection closed before a whole answer";
  EXPECT_EQ(r.status, status);
  static const std::map<int, std::string_view> kReasons = {{200, "OK"},
                                                           {201, "Created"},
                                                           {307, "Temporary Redirect"},
                                                           {400, "Bad Request"},
                                                           {404, "Not Found"},
                                                           {405, "Method Not Allowed"},
                                                           {500, "Internal Server Error"}};
  // A status outside the table still has its number checked, but not its reason phrase.
  if (auto it = kReasons.find(status); it != kReasons.end()) {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 " + std::to_string(status) + " " + std::string(it->second));
  }
  // A vector keeps wire order and duplicates, so a repeated or reordered header fails the
  // comparison. The name match is case-sensitive: "date" would land here as an unexpected header.
  Headers withoutDate;
  int dates = 0;
  for (const auto& [name, value] : r.headers) {
    if (name == "Date") {
      ++dates;
      EXPECT_TRUE(std::regex_match(value, kHttpDate)) << "Date: " << value;
    } else {
      withoutDate.emplace_back(name, value);
    }
  }
  EXPECT_EQ(dates, 1) << "one Date header";
  EXPECT_EQ(withoutDate, headers);
  EXPECT_EQ(r.body, body);
}

void ExpectJson(const HttpReply& r, int status, std::string_view doc) {
  // The newline is added before the length is taken, so a `doc` of {} expects Content-Length 3.
  std::string body = std::string(doc) + "\n";
  ExpectAnswer(
      r, status,
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
      body);
}

void ExpectNormalizedJson(const HttpReply& r, int status, std::string_view doc) {
  ExpectAnswer(
      r, status,
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(r.body.size())}},
      r.body);
  EXPECT_EQ(Normalize(r.body), std::string(doc) + "\n");
}

void ExpectError(const HttpReply& r, int status, std::string_view message) {
  ExpectJson(r, status, R"({"error":)" + Quote(message) + "}");
}

// Copies the text between instants unchanged and swaps each match, quotes included:
// {"t":"2024-01-02T03:04:05Z"} becomes {"t":"<time>"}. With a fraction of .120 it would stay as it
// is, because the pattern wants a last digit other than zero.
std::string Normalize(std::string_view body) {
  std::string s = std::regex_replace(std::string(body), kUuid, "<id>");
  std::string out;
  auto begin = std::sregex_iterator(s.begin(), s.end(), kInstant);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out.append(s, last, static_cast<size_t>(it->position()) - last);
    // The zero instant is kept so that tests can tell a time never set from a real one.
    out += it->str() == "\"0001-01-01T00:00:00Z\"" ? it->str() : "\"<time>\"";
    last = static_cast<size_t>(it->position() + it->length());
  }
  out.append(s, last);
  return out;
}

std::string FirstId(std::string_view body) {
  std::string s(body);
  std::smatch m;
  return std::regex_search(s, m, kIdKey) ? m[1].str() : std::string();
}

// Escapes just these two characters; other bytes, control characters among them, pass through
// unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> StringValues(std::string_view doc, std::string_view key) {
  // The key becomes part of the pattern, so regex metacharacters in it would act as such. The
  // group steps over escaped pairs, so a \" inside a value does not end it; null and numbers do
  // not match.
  std::regex re("\"" + std::string(key) + R"re(":"((?:[^"\\]|\\.)*)")re");
  std::string s(doc);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

std::string ErrorText(std::string_view body) {
  constexpr std::string_view kHead = R"({"error":")";
  constexpr std::string_view kTail = "\"}\n";
  if (!body.starts_with(kHead) || !body.ends_with(kTail)) return "";
  std::string_view inner = body.substr(kHead.size(), body.size() - kHead.size() - kTail.size());
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    // Drops the backslash and keeps the next character, whatever it is: a\"b becomes a"b, while \n
    // becomes a plain n.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out.push_back(inner[i]);
  }
  return out;
}

std::string MemoryJson(const MemoryView& m) {
  // Adds quotes without escaping, unlike Quote, since the fields already hold escaped text.
  auto q = [](const std::string& v) { return "\"" + v + "\""; };
  return "{\"id\":" + q(m.id) + ",\"user_id\":" + q(m.user) + ",\"content\":" + q(m.content) +
         ",\"summary\":" + q(m.summary) + ",\"category\":" + q(m.category) +
         ",\"priority\":" + std::to_string(m.priority) +
         ",\"importance\":" + std::to_string(m.importance) + ",\"keywords\":" + m.keywords +
         ",\"session_id\":" + q(m.session) + ",\"source\":" + q(m.source) +
         ",\"access_count\":" + std::to_string(m.accessCount) +
         ",\"last_access\":" + q(m.lastAccess) + ",\"created_at\":" + q(m.createdAt) +
         ",\"updated_at\":" + q(m.updatedAt) + "}";
}

long long TotalOf(std::string_view body) {
  std::string s(body);
  std::smatch m;
  static const std::regex re(R"("total":(-?\d+))");
  // Takes the first match; as -1 also stands for a missing key, a total of -1 in the body looks
  // the same.
  return std::regex_search(s, m, re) ? std::stoll(m[1].str()) : -1;
}

// A failed connection is reported but does not throw; conn_ is kept because libpq wants PQfinish
// even then.
PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn_);
  }
}

PgSession::~PgSession() {
  // Closing the session makes the server roll back an open transaction and release its locks, so
  // requests waiting on them can go on.
  PQfinish(conn_);
}

void PgSession::exec(std::string_view sql) {
  PGresult* res = PQexec(conn_, std::string(sql).c_str());
  auto st = PQresultStatus(res);
  // Statements that return rows are accepted too, though the rows are discarded.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << "\n  " << PQresultErrorMessage(res);
  }
  PQclear(res);
}

}  // namespace quillery::e2e

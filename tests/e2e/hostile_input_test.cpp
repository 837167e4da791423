// Hostile input over HTTP: bytes that are not UTF-8, U+0000, lone surrogates, deep nesting, many
// keys, numbers at and past the integer limits, oversized paths, headers and bodies, SQL and LIKE
// metacharacters, thousands of connections at once, and clients that vanish mid-request or
// mid-answer. Each gets a clear answer or a clean close; nothing that was refused is stored, and
// the service keeps answering.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

struct HostileTag {};

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
const std::string kRefusedNul =
    R"(ERROR: invalid byte sequence for encoding "UTF8": 0x00 (SQLSTATE 22021))";
const std::string kRefusedFF =
    R"(ERROR: invalid byte sequence for encoding "UTF8": 0xff (SQLSTATE 22021))";
std::string OutOfRange(std::string_view value) {
  return "ERROR: value \"" + std::string(value) +
         "\" is out of range for type integer (SQLSTATE 22003)";
}

// `s` as the service writes text in JSON (the input is valid UTF-8).
std::string JsonText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Percent-encodes every byte but unreserved ASCII, for query strings.
std::string UrlEncode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The first column of every row of `sql`, run with text parameters; NULL reads as "<null>".
std::vector<std::string> Column(const std::string& url, const std::string& sql,
                                const std::vector<std::string>& params = {}) {
  std::vector<std::string> out;
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn);
    PQfinish(conn);
    return out;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const std::string& p : params) {
    values.push_back(p.data());
    lengths.push_back(static_cast<int>(p.size()));
  }
  PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                               values.data(), lengths.data(), nullptr, 0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << "\n  " << PQresultErrorMessage(res);
  } else {
    for (int i = 0; i < PQntuples(res); ++i) {
      out.emplace_back(PQgetisnull(res, i, 0) ? "<null>" : PQgetvalue(res, i, 0));
    }
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

int Connect(int port) {
  return testing::ConnectLoopback(port);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes with a reset instead of an orderly end of stream.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The body of a chunked answer that starts at `at` in `s`, decoded; nullopt while its last chunk
// has not arrived.
std::optional<std::string> Dechunked(const std::string& s, size_t at) {
  std::string body;
  for (;;) {
    const size_t eol = s.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    const size_t size = std::stoul(s.substr(at, eol - at), nullptr, 16);
    if (s.size() < eol + 2 + size + 2) return std::nullopt;
    if (size == 0) return body;
    body.append(s, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// True once `s` holds a whole answer: its head and as many body bytes as its Content-Length says,
// or its whole chunked body (answers too long to be built whole go out chunked).
bool AnswerComplete(const std::string& s) {
  size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  if (s.substr(0, end).find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
    return Dechunked(s, end + 4).has_value();
  }
  size_t cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return false;
  return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
}

// Reads one whole answer (or what came before the connection ended or 60 s passed); a chunked
// body comes decoded after the head.
std::string ReadAnswer(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!AnswerComplete(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const size_t end = out.find("\r\n\r\n");
  if (end != std::string::npos &&
      out.substr(0, end).find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
    if (auto body = Dechunked(out, end + 4)) return out.substr(0, end + 4) + *body;
  }
  return out;
}

// Connections to `port` that are still open on the side that listens on it: established, or ended
// by the client and not yet closed by the service.
int ServerSideConnections(int port) {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
          (state == "01" || state == "08")) {
        ++n;
      }
    }
  }
  return n;
}

class HostileInputTest : public SharedServiceTest<HostileTag> {
 protected:
  void TearDown() override {
    // A skipped test (no database configured) started no service.
    if (IsSkipped() || service_ == nullptr) return;
    // Whatever a test sent, the service is still up and answering.
    ExpectAnswer(call("GET", "/api/v1/health"), 200,
                 {{"Content-Type", "application/json"}, {"Content-Length", "36"}}, kHealthOk);
  }

  static std::vector<std::string> Sql(const std::string& sql,
                                      const std::vector<std::string>& params = {}) {
    return Column(svc().dbUrl(), sql, params);
  }
  // One memory row as text: every column a client can set or see, in table order.
  static std::string Row(const std::string& id) {
    std::vector<std::string> r =
        Sql("SELECT concat_ws('|', user_id, content, summary, category, priority, importance, "
            "keywords, session_id, source, updated_at) FROM memory_entries WHERE id = $1",
            {id});
    return r.empty() ? "<none>" : r[0];
  }
  static long long Memories(const std::string& userPrefix) {
    return std::stoll(
        Sql("SELECT count(*) FROM memory_entries WHERE starts_with(user_id, $1)", {userPrefix})[0]);
  }
  static std::string Create(const std::string& body) {
    HttpReply r = call("POST", "/api/v1/memories", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return FirstId(r.body);
  }
};

// Each field of each body: a byte that begins no valid sequence, and a surrogate escape with no
// partner, become U+FFFD (one per byte), in the answer and in the database alike.
TEST_F(HostileInputTest, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  const std::string u = user();
  struct Case {
    std::string raw, text;  // inside the JSON string; as stored
  } cases[] = {
      {"a\xff"
       "b",
       "a" + kR + "b"},
      {"\xe4\xb8", kR + kR},                               // a sequence cut short by the quote
      {"\xe4\xb8x", kR + kR + "x"},                        // ... and by an ASCII byte
      {"\xc0\xaf", kR + kR},                               // the overlong form of '/'
      {"\xed\xa0\x80", kR + kR + kR},                      // a surrogate written as UTF-8
      {"\xf4\x90\x80\x80", kR + kR + kR + kR},             // past U+10FFFF
      {"\x80\xbf", kR + kR},                               // continuation bytes alone
      {"\xf5\xfe", kR + kR},                               // bytes that never occur in UTF-8
      {"\\ud800", kR},                                     // a high surrogate alone
      {"\\udfff", kR},                                     // a low surrogate alone
      {"\\ud800\\u0041", kR + "A"},                        // a high surrogate before a plain escape
      {"\\ud800\\ud800\\udc00", kR + "\xF0\x90\x80\x80"},  // ... before a pair
      {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},              // a pair: U+10FFFF
      {"\\udc00\\ud800", kR + kR},                         // a pair in the wrong order
      {"\\ud800x", kR + "x"},
      {"\\ud800\\n", kR + "\n"},
      {"\xef\xbf\xbd\\ufffd", kR + kR},  // U+FFFD itself, raw and escaped
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(JsonText(c.text));
    const std::string id = u + "_" + std::to_string(n++);
    HttpReply r = call("POST", "/api/v1/memories",
                       R"({"user_id":")" + id + R"(","content":")" + c.raw + "\"}");
    ExpectNormalizedJson(r, 201,
                         R"({"memory":)" + MemoryJson({.user = id, .content = JsonText(c.text)}) +
                             R"(,"status":"saved"})");
    EXPECT_EQ(Sql("SELECT content FROM memory_entries WHERE user_id = $1", {id}),
              std::vector<std::string>{c.text});
  }

  // Every text field of a create; a key that is not UTF-8 matches no field.
  const std::string w = u + "\xff";
  const std::string stored = u + kR;
  HttpReply created =
      call("POST", "/api/v1/memories",
           R"({"user_id":")" + w +
               "\",\"content\":\"c\xff\",\"summary\":\"s\xfe\",\"category\":\"k\xc3\","
               "\"keywords\":[\"k\xff\",\"\\udfff\",\"ok\"],\"session_id\":\"s\x80\","
               "\"source\":\"src\xe4\xb8\",\"Content\xff\":\"no field\",\"USER_ID\\ud800\":\"x\"}");
  MemoryView m{.user = stored,
               .content = "c" + kR,
               .summary = "s" + kR,
               .category = "k" + kR,
               .keywords = "[\"k" + kR + "\",\"" + kR + "\",\"ok\"]",
               .session = "s" + kR,
               .source = "src" + kR + kR};
  ExpectNormalizedJson(created, 201, R"({"memory":)" + MemoryJson(m) + R"(,"status":"saved"})");
  const std::string id = FirstId(created.body);
  auto withoutTime = [](std::string row) { return row.substr(0, row.rfind('|')); };
  EXPECT_EQ(withoutTime(Row(id)), stored + "|c" + kR + "|s" + kR + "|k" + kR + "|0|5|[\"k" + kR +
                                      "\",\"" + kR + "\",\"ok\"]|s" + kR + "|src" + kR + kR);

  // Every field of a replacement.
  ExpectJson(call("PUT", "/api/v1/memories/" + id,
                  "{\"content\":\"p\xff\",\"summary\":\"\\udc00\",\"category\":\"\xf0\x9f\","
                  "\"keywords\":[\"\xc0\"],\"source\":\"\xff\xff\",\"priority\":2}"),
             200, R"({"memory_id":")" + id + R"(","status":"updated"})");
  EXPECT_EQ(withoutTime(Row(id)), stored + "|p" + kR + "|" + kR + "|" + kR + kR + "|2|0|[\"" + kR +
                                      "\"]|s" + kR + "|" + kR + kR);

  // Recall: the user and the query text arrive replaced, and the query finds the replaced text.
  m = {.user = stored,
       .content = "p" + kR,
       .summary = kR,
       .category = kR + kR,
       .priority = 2,
       .importance = 0,
       .keywords = "[\"" + kR + "\"]",
       .session = "s" + kR,
       .source = kR + kR,
       .lastAccess = "<time>",
       .updatedAt = "<time>"};
  ExpectNormalizedJson(call("POST", "/api/v1/memories/query",
                            "{\"user_id\":\"" + w + "\",\"query_text\":\"p\xff\"}"),
                       200,
                       R"({"memories":[)" + MemoryJson(m) + R"(],"query":"p)" + kR +
                           R"(","total":1,"user_id":")" + stored + R"("})");

  // Every field of a thinking log.
  HttpReply thought =
      call("POST", "/api/v1/thinking",
           "{\"user_id\":\"" + w + "\",\"content\":\"t\xff\",\"tool_calls\":\"[\\\"\xfe\\\"]\"}");
  EXPECT_EQ(thought.status, 201) << thought.body;
  EXPECT_EQ(Sql("SELECT concat_ws('|', user_id, content, tool_calls) FROM thinking_logs WHERE "
                "user_id = $1",
                {stored}),
            std::vector<std::string>{stored + "|t" + kR + "|[\"" + kR + "\"]"});
}

// Bytes that are not UTF-8 in a path or a query string are not decoded by the service: they reach
// the database as they are, which refuses them.
TEST_F(HostileInputTest, InvalidUtf8InPathsAndQueriesIsTheDatabaseError) {
  struct Case {
    std::string method, target, logged, message;
  } cases[] = {
      {"GET", "/api/v1/memories/%FF", "获取记忆失败", "查询记忆失败: " + kRefusedFF},
      {"PUT", "/api/v1/memories/%FF", "更新记忆失败", kRefusedFF},
      {"DELETE", "/api/v1/memories/a%FF", "删除记忆失败",
       R"(ERROR: invalid byte sequence for encoding "UTF8": 0xff (SQLSTATE 22021))"},
      {"GET", "/api/v1/thinking/%FF", "获取思考日志失败", "查询思考日志失败: " + kRefusedFF},
      {"GET", "/api/v1/thinking?user_id=%FF", "查询思考日志失败",
       "查询思考日志失败: " + kRefusedFF},
      // Sent as raw bytes, not escaped.
      {"GET", "/api/v1/memories/\xff", "获取记忆失败", "查询记忆失败: " + kRefusedFF},
      {"GET", "/api/v1/memories/categories?user_id=\xff", "获取分类统计失败",
       "查询分类统计失败: " + kRefusedFF},
      {"GET", "/api/v1/memories?user_id=%C3", "列出记忆失败",
       R"(查询记忆失败: ERROR: invalid byte sequence for encoding "UTF8": 0xc3 (SQLSTATE 22021))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t mark = LogMark(svc());
    EXPECT_EQ(ExpectLoggedFailure(svc(), mark, call(c.method, c.target, "{}"), c.logged),
              c.message);
  }
}

// U+0000 in a text: the database refuses it, the answer is 500 with its text, and nothing is
// stored or changed. Inside a keyword it is stored escaped, in the keywords' JSON text.
TEST_F(HostileInputTest, NulInTextsIsRefusedAndNothingIsStored) {
  const std::string u = user();
  // Create: every text field.
  for (std::string field : {"user_id", "content", "summary", "category", "session_id", "source"}) {
    SCOPED_TRACE(field);
    const std::string id = u + "_" + field;
    std::string body = R"({"user_id":")" + id + R"(","content":"c )" + field + "\"";
    body += ",\"" + field + "\":\"" + (field == "user_id" ? id : "x") + "\\u0000y\"}";
    size_t mark = LogMark(svc());
    EXPECT_EQ(
        ExpectLoggedFailure(svc(), mark, call("POST", "/api/v1/memories", body), "创建记忆失败"),
        kRefusedNul);
    EXPECT_EQ(Memories(id), 0);
  }

  const std::string id =
      Create(R"({"user_id":")" + u + R"(","content":"kept","keywords":["a\u0000b"]})");
  EXPECT_EQ(Sql("SELECT keywords FROM memory_entries WHERE id = $1", {id}),
            std::vector<std::string>{R"(["a\u0000b"])"});
  MemoryView m{.user = u,
               .content = "kept",
               .keywords = R"(["a\u0000b"])",
               .lastAccess = "<time>",
               .updatedAt = "<time>"};
  ExpectNormalizedJson(call("GET", "/api/v1/memories/" + id), 200,
                       R"({"memory":)" + MemoryJson(m) + "}");
  ASSERT_TRUE(WaitFor([&] {
    return Sql("SELECT access_count FROM memory_entries WHERE id = $1", {id}) ==
           std::vector<std::string>{"1"};
  }));
  m.accessCount = 1;

  // Replace: every text field; the row stays as it was.
  const std::string before = Row(id);
  for (std::string field : {"content", "summary", "category", "source"}) {
    SCOPED_TRACE(field);
    size_t mark = LogMark(svc());
    EXPECT_EQ(ExpectLoggedFailure(svc(), mark,
                                  call("PUT", "/api/v1/memories/" + id,
                                       R"({"content":"new",")" + field + R"(":"\u0000"})"),
                                  "更新记忆失败"),
              kRefusedNul);
    EXPECT_EQ(Row(id), before);
  }

  // A thinking log: every text field.
  for (std::string field : {"user_id", "content", "tool_calls"}) {
    SCOPED_TRACE(field);
    size_t mark = LogMark(svc());
    EXPECT_EQ(ExpectLoggedFailure(svc(), mark,
                                  call("POST", "/api/v1/thinking",
                                       R"({"user_id":")" + u + R"(","content":"nul",")" + field +
                                           R"(":"a\u0000"})"),
                                  "保存思考日志失败"),
              kRefusedNul);
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM thinking_logs WHERE starts_with(user_id, $1)", {u}),
            std::vector<std::string>{"0"});

  // In a path or a query string. A text holding U+0000 is sent declared as text, so next to the
  // uuid column it is refused by type before its bytes are looked at; no row can match it.
  struct Case {
    std::string method, target, body, logged, message;
  } cases[] = {
      {"GET", "/api/v1/memories/a%00", "", "获取记忆失败",
       "查询记忆失败: ERROR: operator does not exist: uuid = text (SQLSTATE 42883)"},
      {"DELETE", "/api/v1/memories/%00", "", "删除记忆失败",
       "ERROR: operator does not exist: uuid = text (SQLSTATE 42883)"},
      {"GET", "/api/v1/memories?user_id=a%00", "", "列出记忆失败", "查询记忆失败: " + kRefusedNul},
      {"GET", "/api/v1/memories?user_id=" + u + "&category=%00", "", "列出记忆失败",
       "查询记忆失败: " + kRefusedNul},
      {"POST", "/api/v1/memories/consolidate", R"({"user_id":"a\u0000"})", "合并记忆失败", ""},
      {"POST", "/api/v1/memories/decay", R"({"user_id":"a\u0000"})", "衰减记忆失败", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t mark = LogMark(svc());
    std::string message =
        ExpectLoggedFailure(svc(), mark, call(c.method, c.target, c.body), c.logged);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_TRUE(message.ends_with(kRefusedNul)) << message;
    }
  }

  // Recall: a failed lookup is a lookup that found nothing, so a NUL in the query text leaves the
  // listing's candidates (none of which holds it: all of them go on), and a NUL in the user finds
  // nothing at all.
  ExpectNormalizedJson(call("POST", "/api/v1/memories/query",
                            R"({"user_id":")" + u + R"(","query_text":"k\u0000"})"),
                       200,
                       R"({"memories":[)" + MemoryJson(m) + R"(],"query":"k\u0000","total":1,)" +
                           R"("user_id":")" + u + R"("})");
  ExpectJson(call("POST", "/api/v1/memories/query", R"({"user_id":"a\u0000"})"), 200,
             R"({"memories":[],"query":"","total":0,"user_id":"a\u0000"})");
  EXPECT_EQ(Row(id), before);
}

TEST_F(HostileInputTest, DeepNestingAndThousandsOfKeys) {
  const std::string u = user();
  const std::string head = R"({"user_id":")" + u + R"(","content":"nested",)";
  const std::string tooDeep = "请求格式错误: exceeded max depth";
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Fault {
    std::string name, body;
  } faults[] = {
      {"arrays 100000 deep in a skipped value",
       head + R"("x":)" + repeat("[", 100000) + repeat("]", 100000) + "}"},
      {"objects 100000 deep in a skipped value",
       head + R"("x":)" + repeat(R"({"a":)", 100000) + "1" + repeat("}", 100000) + "}"},
      {"arrays 100000 deep, never closed", head + R"("x":)" + repeat("[", 100000)},
      {"arrays 100000 deep in the keywords",
       head + R"("keywords":)" + repeat("[", 100000) + repeat("]", 100000) + "}"},
      {"one level past the limit",
       head + R"("x":)" + repeat("[", 10000) + repeat("]", 10000) + "}"},
  };
  size_t mark = LogMark(svc());
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ExpectError(call("POST", "/api/v1/memories", f.body), 400, tooDeep);
  }
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
  EXPECT_EQ(Memories(u), 0);

  // At the limit (the top-level object counts as one level), and with deep garbage after the value.
  MemoryView m{.user = u, .content = "nested"};
  for (const std::string& body : {head + R"("x":)" + repeat("[", 9999) + repeat("]", 9999) + "}",
                                  head + R"("x":1})" + repeat("]", 100000) + repeat("[", 100000)}) {
    ExpectNormalizedJson(call("POST", "/api/v1/memories", body), 201,
                         R"({"memory":)" + MemoryJson(m) + R"(,"status":"saved"})");
    ASSERT_EQ(Sql("DELETE FROM memory_entries WHERE user_id = $1 RETURNING id", {u}).size(), 1u);
  }

  // 50,000 keys that match no field; 20,000 that fill the same field, the last one winning,
  // exact and case-folded names alike.
  std::string many = R"({"user_id":")" + u + R"(",)";
  for (int i = 0; i < 50000; ++i) many += fmt::format(R"("k{}":{},)", i, i);
  for (int i = 0; i < 20000; ++i) {
    many += fmt::format(R"("{}":"v{}",)", i % 2 ? "CONTENT" : "content", i);
  }
  many += R"("Source":"many"})";
  ExpectNormalizedJson(call("POST", "/api/v1/memories", many), 201,
                       R"({"memory":)" +
                           MemoryJson({.user = u, .content = "v19999", .source = "many"}) +
                           R"(,"status":"saved"})");
}

TEST_F(HostileInputTest, NumbersAtAndPastTheIntegerLimits) {
  const std::string u = user();
  const std::string fmt = "请求格式错误: ";
  // Create: priority is clamped before the database sees it; importance has no upper bound, so
  // past the 32-bit column it is the database's error and nothing is stored.
  struct Case {
    std::string fields;  // after user_id and content
    int status;
    std::string expect;  // 201: "priority|importance" stored; 400/500: the message
  } cases[] = {
      {R"("priority":2147483647,"importance":2147483647)", 201, "10|2147483647"},
      {R"("priority":9223372036854775807,"importance":-9223372036854775808)", 201, "10|5"},
      {R"("priority":-2147483649,"importance":-2147483649)", 201, "1|5"},
      {R"("priority":-0,"importance":-0)", 201, "0|5"},
      {R"("x":1e400,"y":-0.0,"z":1E+999999999,"w":-123456789012345678901234567890)", 201, "0|5"},
      {R"("importance":2147483648)", 500, OutOfRange("2147483648")},
      {R"("importance":9223372036854775807)", 500, OutOfRange("9223372036854775807")},
      {R"("priority":1e400)", 400,
       fmt + "cannot decode number 1e400 into field priority of type int64"},
      {R"("priority":-0.0)", 400,
       fmt + "cannot decode number -0.0 into field priority of type int64"},
      {R"("importance":-9223372036854775809)", 400,
       fmt + "cannot decode number -9223372036854775809 into field importance of type int64"},
      {R"("importance":123456789012345678901234567890123456789012345678901234567890)", 400,
       fmt + "cannot decode number 1234567890123456789012345678901234567890... into field "
             "importance of type int64"},
      {R"("priority":NaN)", 400, fmt + "invalid character 'N' looking for beginning of value"},
      {R"("priority":Infinity)", 400, fmt + "invalid character 'I' looking for beginning of value"},
      {R"("priority":-Infinity)", 400, fmt + "invalid character 'I' in numeric literal"},
      {R"("priority":+1)", 400, fmt + "invalid character '+' looking for beginning of value"},
      {R"("priority":01)", 400, fmt + "invalid character '1' after object key:value pair"},
      {R"("priority":0x10)", 400, fmt + "invalid character 'x' after object key:value pair"},
      {R"("priority":1.)", 400,
       fmt + "invalid character '}' after decimal point in numeric literal"},
      {R"("priority":"NaN")", 400, fmt + "cannot decode string into field priority of type int64"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string id = u + "_" + std::to_string(n++);
    size_t mark = LogMark(svc());
    HttpReply r = call("POST", "/api/v1/memories",
                       R"({"user_id":")" + id + R"(","content":"n",)" + c.fields + "}");
    if (c.status == 201) {
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(
          Sql("SELECT priority || '|' || importance FROM memory_entries WHERE user_id = $1", {id}),
          std::vector<std::string>{c.expect});
    } else if (c.status == 500) {
      EXPECT_EQ(ExpectLoggedFailure(svc(), mark, r, "创建记忆失败"), c.expect);
      EXPECT_EQ(Memories(id), 0);
    } else {
      ExpectError(r, c.status, c.expect);
      EXPECT_EQ(Memories(id), 0);
    }
  }

  // Replace: no clamping, so both columns refuse values past 32 bits and the row stays.
  const std::string id = Create(R"({"user_id":")" + u + R"(","content":"limits"})");
  const std::string path = "/api/v1/memories/" + id;
  const std::string before = Row(id);
  for (std::string fields : {R"("priority":2147483648)", R"("priority":-2147483649)",
                             R"("importance":2147483648,"priority":1)"}) {
    SCOPED_TRACE(fields);
    size_t mark = LogMark(svc());
    std::string value = fields.substr(fields.find(':') + 1);
    value = value.substr(0, value.find(','));
    EXPECT_EQ(
        ExpectLoggedFailure(svc(), mark, call("PUT", path, R"({"content":"x",)" + fields + "}"),
                            "更新记忆失败"),
        OutOfRange(value));
    EXPECT_EQ(Row(id), before);
  }
  ExpectJson(call("PUT", path, R"({"content":"x","priority":2147483647,"importance":-2147483648})"),
             200, R"({"memory_id":")" + id + R"(","status":"updated"})");
  EXPECT_EQ(Sql("SELECT priority || '|' || importance FROM memory_entries WHERE id = $1", {id}),
            std::vector<std::string>{"2147483647|-2147483648"});

  // Thinking logs: the counts are stored as sent.
  size_t mark = LogMark(svc());
  EXPECT_EQ(ExpectLoggedFailure(
                svc(), mark,
                call("POST", "/api/v1/thinking",
                     R"({"user_id":")" + u + R"(","content":"c","tool_call_count":2147483648})"),
                "保存思考日志失败"),
            OutOfRange("2147483648"));
  EXPECT_EQ(
      call("POST", "/api/v1/thinking",
           R"({"user_id":")" + u +
               R"(","content":"c","tool_call_count":2147483647,"content_length":-2147483648})")
          .status,
      201);
  EXPECT_EQ(Sql("SELECT tool_call_count || '|' || content_length FROM thinking_logs WHERE "
                "user_id = $1",
                {u}),
            std::vector<std::string>{"2147483647|-2147483648"});

  // Query parameters: a minimum importance past 32 bits is refused by the database; limits and
  // offsets are 64-bit.
  mark = LogMark(svc());
  EXPECT_EQ(
      ExpectLoggedFailure(
          svc(), mark, call("GET", "/api/v1/memories?user_id=" + u + "&min_importance=2147483648"),
          "列出记忆失败"),
      "查询记忆失败: " + OutOfRange("2147483648"));
  EXPECT_EQ(
      TotalOf(call("GET", "/api/v1/memories?user_id=" + u + "&limit=9223372036854775807").body), 1);
  EXPECT_EQ(
      TotalOf(call("GET", "/api/v1/memories?user_id=" + u + "&min_importance=2147483647").body), 0);
  ExpectJson(call("GET", "/api/v1/thinking?user_id=" + u +
                             "&limit=9223372036854775807&offset=9223372036854775807"),
             200, R"({"logs":[],"total":0})");
}

// Texts that mean something to SQL or to a LIKE pattern are parameters, never statement text:
// they are stored and shown byte for byte, and as user ids or categories they match only
// themselves.
TEST_F(HostileInputTest, SqlAndLikeMetacharactersMatchOnlyThemselves) {
  const std::string u = user();
  const std::vector<std::string> texts = {
      "%",
      "_",
      "%_%",
      "\\",
      "\\%",
      "'",
      "\"",
      "' OR '1'='1",
      "');DROP TABLE memory_entries;--",
      "$1",
      "E'\\x41'",
      "a;b -- c /* d */",
      "[^a]*?.+(){}|",
  };
  const std::string total = Sql("SELECT count(*) FROM memory_entries")[0];
  int n = 0;
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // A near-duplicate would be merged: each content is made distinct.
    const std::string content = t + " " + std::to_string(n++ * 7919);
    HttpReply r =
        call("POST", "/api/v1/memories",
             R"({"user_id":)" + Quote(t) + R"(,"content":)" + Quote(content) + R"(,"summary":)" +
                 Quote(t) + R"(,"category":)" + Quote(t) + R"(,"keywords":[)" + Quote(t) +
                 R"(],"session_id":)" + Quote(t) + R"(,"source":)" + Quote(t) + "}");
    MemoryView m{.user = JsonText(t),
                 .content = JsonText(content),
                 .summary = JsonText(t),
                 .category = JsonText(t),
                 .keywords = "[\"" + JsonText(t) + "\"]",
                 .session = JsonText(t),
                 .source = JsonText(t)};
    ExpectNormalizedJson(r, 201, R"({"memory":)" + MemoryJson(m) + R"(,"status":"saved"})");
    EXPECT_EQ(Sql("SELECT concat_ws('|', content, summary, category, session_id, source) FROM "
                  "memory_entries WHERE user_id = $1",
                  {t}),
              std::vector<std::string>{content + "|" + t + "|" + t + "|" + t + "|" + t});

    // As a user id and a category, each finds exactly its own memory.
    m.lastAccess = m.updatedAt = "<time>";
    const std::string list =
        R"({"memories":[)" + MemoryJson(m) + R"(],"total":1,"user_id":")" + JsonText(t) + R"("})";
    ExpectNormalizedJson(call("GET", "/api/v1/memories?user_id=" + UrlEncode(t)), 200, list);
    ExpectNormalizedJson(
        call("GET", "/api/v1/memories?user_id=" + UrlEncode(t) + "&category=" + UrlEncode(t)), 200,
        list);
    ExpectJson(
        call("GET", "/api/v1/memories?user_id=" + UrlEncode(t) + "&category=x" + UrlEncode(t)), 200,
        R"({"memories":[],"total":0,"user_id":")" + JsonText(t) + R"("})");
    ExpectJson(call("GET", "/api/v1/memories/categories?user_id=" + UrlEncode(t)), 200,
               R"({"categories":{")" + JsonText(t) + R"(":1},"user_id":")" + JsonText(t) + R"("})");
    // Recall and maintenance for such a user touch only that user.
    EXPECT_EQ(
        TotalOf(call("POST", "/api/v1/memories/query", R"({"user_id":)" + Quote(t) + "}").body), 1);
    ExpectJson(
        call("POST", "/api/v1/memories/decay", R"({"user_id":)" + Quote(t) + "}"), 200,
        R"({"decayed":0,"deleted":0,"message":"记忆衰减完成","status":"decayed","user_id":")" +
            JsonText(t) + R"("})");
    ExpectJson(call("POST", "/api/v1/memories/consolidate", R"({"user_id":)" + Quote(t) + "}"), 200,
               R"({"merged":0,"message":"记忆整理完成","status":"consolidated","user_id":")" +
                   JsonText(t) + R"("})");
    // Thinking logs listed for such a user are that user's only.
    HttpReply saved = call("POST", "/api/v1/thinking",
                           R"({"user_id":)" + Quote(t) + R"(,"content":)" + Quote(t) +
                               R"(,"tool_calls":)" + Quote(t) + "}");
    EXPECT_EQ(saved.status, 201) << saved.body;
    HttpReply logs = call("GET", "/api/v1/thinking?user_id=" + UrlEncode(t));
    EXPECT_EQ(TotalOf(logs.body), 1) << logs.body;
    EXPECT_EQ(StringValues(logs.body, "tool_calls"), std::vector<std::string>{JsonText(t)});
  }
  EXPECT_EQ(std::stoll(Sql("SELECT count(*) FROM memory_entries")[0]),
            std::stoll(total) + static_cast<long long>(texts.size()));

  // Recall text: the keyword lookup treats % and _ as wildcards and a backslash as the pattern's
  // escape, but the text filter after it compares plainly, so only memories that hold the text
  // come back.
  const std::vector<std::string> contents = {"50% off", "500 items",   "a_c",
                                             "abc",     "back\\slash", "plain words"};
  for (const std::string& c : contents) {
    Create(R"({"user_id":")" + u + R"(","content":)" + Quote(c) + "}");
  }
  struct Recall {
    std::string query, found;
  } recalls[] = {{"50%", "50% off"}, {"%", "50% off"},      {"a_c", "a_c"},
                 {"_", "a_c"},       {"\\", "back\\slash"}, {"k\\s", "back\\slash"}};
  for (const Recall& r : recalls) {
    SCOPED_TRACE(r.query);
    HttpReply got = call("POST", "/api/v1/memories/query",
                         R"({"user_id":")" + u + R"(","query_text":)" + Quote(r.query) + "}");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(StringValues(got.body, "content"), std::vector<std::string>{JsonText(r.found)});
  }
}

// Paths and header fields up to the 64 KiB header limit are served; past it the answer is 431 and
// the connection closes. Bodies up to 8 MiB are read; past it, however framed, the answer is 413
// with a JSON error and the connection closes.
TEST_F(HostileInputTest, OversizedPathsHeadersAndBodies) {
  const std::string u = user();
  const Headers tooLarge = {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Connection", "close"},
                            {"Content-Length", "35"}};
  const std::string longPath = "/api/v1/other/" + std::string(60000, 'a');
  ExpectAnswer(call("GET", longPath), 404,
               {{"Content-Type", "text/plain; charset=utf-8"},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Length", "19"}},
               "404 page not found\n");
  ExpectAnswer(call("GET", "/api/v1/health?pad=" + std::string(60000, 'p')), 200,
               {{"Content-Type", "application/json"}, {"Content-Length", "36"}}, kHealthOk);
  {
    HttpClient c(svc().port());
    ExpectAnswer(c.request("GET", "/api/v1/health", {}, {{"X-Pad", std::string(60000, 'h')}}), 200,
                 {{"Content-Type", "application/json"}, {"Content-Length", "36"}}, kHealthOk);
  }

  std::string manyFields;
  for (int i = 0; i < 3000; ++i)
    manyFields += fmt::format("X-F{}: {}\r\n", i, std::string(20, 'v'));
  const std::string requests[] = {
      "GET /api/v1/other/" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(70000, 'h') + "\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: t\r\n" + manyFields + "\r\n",
  };
  for (const std::string& raw : requests) {
    SCOPED_TRACE(raw.size());
    HttpClient c(svc().port());
    c.sendRaw(raw);
    HttpReply r = c.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    ExpectAnswer(r, 431, tooLarge, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.request("GET", "/api/v1/health").closed);
  }

  // Bodies past the limit. The client sends the whole body before it reads.
  constexpr size_t kLimit = 8 * 1024 * 1024;
  const std::string tooBig = R"({"error":"请求体过大"})";
  const std::string object = R"({"user_id":")" + u + R"(","content":"over"})";
  const std::string over = object + std::string(kLimit + 1 - object.size(), ' ');
  ASSERT_EQ(over.size(), kLimit + 1);
  std::string chunked;
  for (size_t sent = 0; sent <= kLimit; sent += 1 << 20) {
    chunked += "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string head = "POST /api/v1/memories HTTP/1.1\r\nHost: t\r\n";
  const std::string bodies[] = {
      head + "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over,
      head + "Content-Length: 1000000000000000\r\n\r\n",  // refused before any body is sent
      head + "Transfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const std::string& raw : bodies) {
    SCOPED_TRACE(raw.substr(0, 80));
    HttpClient c(svc().port());
    c.sendRaw(raw);
    HttpReply r = c.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Payload Too Large");
    const std::string doc = tooBig + "\n";
    ExpectAnswer(r, 413,
                 {{"Content-Type", "application/json"},
                  {"Connection", "close"},
                  {"Content-Length", std::to_string(doc.size())}},
                 doc);
    EXPECT_TRUE(c.read().closed);
  }
  EXPECT_EQ(Memories(u), 0);

  // Exactly at the limit the body is read (and only its first value looked at).
  std::string atLimit = over.substr(0, kLimit);
  ExpectNormalizedJson(
      call("POST", "/api/v1/memories", atLimit), 201,
      R"({"memory":)" + MemoryJson({.user = u, .content = "over"}) + R"(,"status":"saved"})");
}

// Heads that cannot be read as one request (bytes no field may hold, framing that two parties could
// read two ways) get the plain 400 and the connection closes; nothing reaches a route.
TEST_F(HostileInputTest, MalformedHeadsGet400AndTheConnectionCloses) {
  const std::string u = user();
  const std::string post = "POST /api/v1/memories HTTP/1.1\r\nHost: t\r\n";
  const std::string body = R"({"user_id":")" + u + R"(","content":"smuggled"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string requests[] = {
      std::string("GET /api/v1/he\0alth HTTP/1.1\r\nHost: t\r\n\r\n", 41),
      std::string("GET /api/v1/health HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 48),
      "G\x01T /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n",
      "GET /api/v1/health HTTP/9.9\r\nHost: t\r\n\r\n",
      post + length + "Content-Length: 2\r\n\r\n" + body,
      post + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + body,
      post + "Content-Length: -1\r\n\r\n" + body,
      post + "Content-Length: 18446744073709551617\r\n\r\n" + body,
      post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n" + body,
      post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body,
  };
  for (const std::string& raw : requests) {
    SCOPED_TRACE(raw);
    HttpClient c(svc().port());
    c.sendRaw(raw);
    ExpectAnswer(c.read(), 400,
                 {{"Content-Type", "text/plain; charset=utf-8"},
                  {"Connection", "close"},
                  {"Content-Length", "15"}},
                 "400 Bad Request");
    EXPECT_TRUE(c.request("GET", "/api/v1/health").closed);
  }
  EXPECT_EQ(Memories(u), 0);
}

// Thousands of connections open at once, each with a request in flight: every one is answered.
TEST_F(HostileInputTest, ThousandsOfConcurrentConnectionsAreAllAnswered) {
  constexpr int kWanted = 3000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kWanted + 256 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kWanted + 256);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, static_cast<rlim_t>(kWanted + 256)) << "too few descriptors";

  const std::string u = user();
  Create(R"({"user_id":")" + u + R"(","content":"shared by everyone"})");
  std::vector<int> fds;
  fds.reserve(kWanted);
  for (int i = 0; i < kWanted; ++i) {
    int fd = Connect(svc().port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  // Every tenth asks the database; the rest ask for health.
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string list = "GET /api/v1/memories?user_id=" + u + " HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < kWanted; ++i) {
    ASSERT_TRUE(SendAll(fds[static_cast<size_t>(i)], i % 10 == 0 ? list : health)) << i;
  }

  // Read every answer; each must be complete (its head and Content-Length bytes of body).
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t finished = 0;
  auto complete = AnswerComplete;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finished < fds.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t i = which[k];
      char buf[4096];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) got[i].append(buf, static_cast<size_t>(n));
      if (n <= 0 || complete(got[i])) {
        done[i] = true;
        ++finished;
      }
    }
  }
  // The service keeps every one of them open (keep-alive) until the client leaves.
  EXPECT_GE(ServerSideConnections(svc().port()), kWanted);
  int answered = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string& s = got[i];
    const bool ok = complete(s) && s.starts_with("HTTP/1.1 200 OK\r\n") &&
                    (i % 10 == 0 ? s.ends_with(R"(],"total":1,"user_id":")" + u + "\"}\n")
                                 : s.ends_with("\r\n\r\n" + std::string(kHealthOk)));
    if (ok) {
      ++answered;
    } else if (static_cast<int>(i) - answered < 5) {
      ADD_FAILURE() << "connection " << i << ": " << s;
    }
    ::close(fds[i]);
  }
  EXPECT_EQ(answered, kWanted);
  EXPECT_TRUE(WaitFor([&] { return ServerSideConnections(svc().port()) == 0; }))
      << ServerSideConnections(svc().port());
  EXPECT_EQ(TotalOf(call("GET", "/api/v1/memories?user_id=" + u).body), 1);
}

// A recall is as large as its client asks, and ranking its candidates grows with the square of
// their number: that work runs off the thread that serves requests, so a large recall holds up no
// one else. (It once ran on that thread: a recall over 3,000 candidates kept every other request,
// health included, waiting for seconds.)
TEST_F(HostileInputTest, ALargeRecallHoldsUpNoOtherRequest) {
  const std::string u = user();
  // Contents of one length and far apart: every pair is scored in full, none is dropped.
  Sql("WITH ins AS (INSERT INTO memory_entries (user_id, content, priority) SELECT $1, "
      "md5(i::text) || md5((i * 7)::text), 1 FROM generate_series(1, 1600) i RETURNING 1) "
      "SELECT count(*) FROM ins",
      {u});
  // An empty query text: the keyword lookup gives 1,600 candidates, and all pass the filter.
  const std::string body = R"({"user_id":")" + u + R"(","query_text":"","limit":800})";
  const std::string sent = Sql("SELECT clock_timestamp()::text")[0];
  int recall = Connect(svc().port());
  ASSERT_GE(recall, 0);
  ASSERT_TRUE(SendAll(recall,
                      "POST /api/v1/memories/query HTTP/1.1\r\nHost: t\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  // The second lookup (the listing, the only statement with an OFFSET) has ended: the ranking has
  // begun.
  ASSERT_TRUE(WaitFor([&] {
    return Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
               "state = 'idle' AND query LIKE '%OFFSET%' AND state_change > $1::timestamptz",
               {sent})[0] != "0";
  }));
  int health = Connect(svc().port());
  ASSERT_GE(health, 0);
  ASSERT_TRUE(SendAll(health, "GET /api/v1/health HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string healthAnswer = ReadAnswer(health);
  EXPECT_TRUE(healthAnswer.ends_with("\r\n\r\n" + std::string(kHealthOk))) << healthAnswer;
  // Health was answered while the recall was still being ranked, not just before its end (ranking
  // 1.3 million pairs takes most of a second in the test builds). Served on the same thread,
  // health would come only once the ranking was over, together with the recall's answer.
  pollfd p{recall, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the recall was answered together with health";
  const std::string recallAnswer = ReadAnswer(recall);
  EXPECT_TRUE(recallAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << recallAnswer.substr(0, 200);
  EXPECT_TRUE(recallAnswer.ends_with(R"(],"query":"","total":800,"user_id":")" + u + "\"}\n"));
  ::close(recall);
  ::close(health);
}

// Statements of the service's database still running (ours excluded).
int RunningStatements(const RunningService& s) {
  auto v =
      testsupport::sqlValue(*testsupport::adminConnString(),
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + s.dbName() +
                                "' AND backend_type = 'client backend' AND state <> 'idle'");
  return v ? std::stoi(*v) : -1;
}

// Clients that leave in the middle of a request (half a head, half a body) or of an answer (a
// large listing never read, or reset): the service closes their connections, leaves no statement
// running and goes on serving everyone else, its pooled connections included.
TEST_F(HostileInputTest, ClientsThatVanishMidRequestOrMidAnswer) {
  const std::string u = user();
  // About 6 MB of answer: more than the loopback buffers take in at once.
  Sql("WITH ins AS (INSERT INTO memory_entries (user_id, content, keywords) SELECT $1, "
      "repeat(md5(i::text), 64), '[\"k\"]' FROM generate_series(1, 2500) i RETURNING 1) "
      "SELECT count(*) FROM ins",
      {u});
  const std::string bigList =
      "GET /api/v1/memories?user_id=" + u + "&limit=2500 HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string post =
      "POST /api/v1/memories HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\n\r\n";

  // Mid-request: half a head, a head without its body, half a body; closed or reset.
  const std::string partial[] = {
      "GET /api/v1/memo",
      "GET /api/v1/memories?user_id=" + u + " HTTP/1.1\r\nHost:",
      post,
      post + R"({"user_id":")" + u + R"(","con)",
      "POST /api/v1/memories HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n10\r\n{\"user",
  };
  for (int round = 0; round < 20; ++round) {
    for (const std::string& raw : partial) {
      int fd = Connect(svc().port());
      ASSERT_GE(fd, 0);
      SendAll(fd, raw);
      if (round % 2) {
        Reset(fd);
      } else {
        ::close(fd);
      }
    }
  }

  // Mid-answer: the listing is asked for and never read; the client closes, resets at once, or
  // reads a little and resets.
  for (int round = 0; round < 2; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
      int fd = Connect(svc().port());
      ASSERT_GE(fd, 0);
      SendAll(fd, bigList);
      fds.push_back(fd);
    }
    ::close(fds[0]);
    Reset(fds[1]);
    pollfd p{fds[2], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char buf[1000];
    EXPECT_GT(::recv(fds[2], buf, sizeof buf, 0), 0);
    Reset(fds[2]);
  }

  // A client that is still there while others vanish gets its whole answer.
  {
    HttpClient c(svc().port());
    c.sendRaw(bigList);
    HttpReply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(TotalOf(r.body.substr(r.body.size() - 200)), 2500);
  }
  // The service has closed every connection on its side, nothing keeps running in the database,
  // and every pooled connection still serves.
  EXPECT_TRUE(WaitFor([&] { return ServerSideConnections(svc().port()) == 0; }))
      << ServerSideConnections(svc().port());
  EXPECT_TRUE(WaitFor([&] { return RunningStatements(svc()) == 0; })) << RunningStatements(svc());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(TotalOf(call("GET", "/api/v1/memories?user_id=" + u + "&limit=3").body), 3);
  }
  EXPECT_EQ(Memories(u), 2500);
}

}  // namespace
}  // namespace quillery::e2e

// What every answer shares: the router's own answers, which route a path reaches, the 405
// envelope, how bodies are decoded, how integer query parameters are read, and how JSON is
// written.

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

struct RoutingTag {};
using RoutingTest = SharedServiceTest<RoutingTag>;

const std::string kUuid = "6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f";
const std::string kMethodNotAllowed = R"({"error":"method not allowed"})";

TEST_F(RoutingTest, UnmatchedPathsGetThePlainText404) {
  const Headers headers = {{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Length", "19"}};
  size_t mark = LogMark(svc());
  for (std::string_view target :
       {"/api/v1/other", "/", "/api/v1", "/api/v1/memoriesx", "/api/v1/health/", "/API/v1/health",
        "/api/v1/memories%2Fquery", "/api/v2/memories?user_id=u1"}) {
    for (std::string_view method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      ExpectAnswer(call(method, target), 404, headers, "404 page not found\n");
    }
  }
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
}

TEST_F(RoutingTest, UncleanPathsAreRedirectedWithTheirQuery) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/api/v1//memories?user_id=u1", "/api/v1/memories?user_id=u1"},
      {"/api/v1/x/../memories?user_id=u1", "/api/v1/memories?user_id=u1"},
      {"/api/v1/./memories", "/api/v1/memories"},
      {"//api/v1/health", "/api/v1/health"},
      {"/api/v1/memories/../../v1/thinking/", "/api/v1/thinking/"},
      {"/../api/v1/memories/.", "/api/v1/memories"},
      {"/api//v1?a=1&b='2'", "/api/v1?a=1&b='2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string href;
    for (char ch : c.location) {
      href += ch == '&' ? "&amp;" : ch == '\'' ? "&#39;" : std::string(1, ch);
    }
    std::string note = "<a href=\"" + href + "\">Temporary Redirect</a>.\n\n";
    ExpectAnswer(call("GET", c.target), 307,
                 {{"Location", c.location},
                  {"Content-Type", "text/html; charset=utf-8"},
                  {"Content-Length", std::to_string(note.size())}},
                 note);
    // Other methods get the same redirect without the note.
    ExpectAnswer(call("POST", c.target, "{}"), 307,
                 {{"Location", c.location}, {"Content-Length", "0"}}, "");
  }
}

// The asterisk target, and a path with a malformed escape that no route can be matched against.
TEST_F(RoutingTest, UnroutableTargetsGet400AndTheConnectionCloses) {
  const Headers badRequest = {{"Content-Type", "text/plain; charset=utf-8"},
                              {"Connection", "close"},
                              {"Content-Length", "15"}};
  struct Case {
    std::string request;
    Headers headers;
    std::string body;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
       {{"Connection", "close"}, {"Content-Length", "0"}},
       ""},
      {"GET * HTTP/1.1\r\nHost: t\r\n\r\n", {{"Connection", "close"}, {"Content-Length", "0"}}, ""},
      {"OPTIONS * HTTP/1.0\r\n\r\n", {{"Content-Length", "0"}}, ""},
      {"GET /api/v1/memories/%zz HTTP/1.1\r\nHost: t\r\n\r\n", badRequest, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(svc().port());
    client.sendRaw(c.request);
    ExpectAnswer(client.read(), 400, c.headers, c.body);
    EXPECT_TRUE(client.request("GET", "/api/v1/health").closed);
  }
}

// Exact patterns win over the subtrees; any other tail, slashes and escapes included, reaches the
// by-id routes as the identifier (which the database then refuses as a UUID).
TEST_F(RoutingTest, PathsReachTheirRoutes) {
  struct Case {
    std::string method, target;
    int status;
    std::string doc;
    std::string logged;  // the failure line's text, for 500s
  } cases[] = {
      {"GET", "/api/v1/memories/query", 405, kMethodNotAllowed, ""},
      {"GET", "/api/v1/memories/consolidate", 405, kMethodNotAllowed, ""},
      {"GET", "/api/v1/memories/decay", 405, kMethodNotAllowed, ""},
      {"POST", "/api/v1/memories/categories", 405, kMethodNotAllowed, ""},
      {"POST", "/api/v1/thinking/stats", 405, kMethodNotAllowed, ""},
      {"GET", "/api/v1/memorie%73?user_id=u1", 200, R"({"memories":[],"total":0,"user_id":"u1"})",
       ""},
      {"GET", "/api/v1/memories/query/", 500,
       R"j({"error":"查询记忆失败: ERROR: invalid input syntax for type uuid: \"query/\" (SQLSTATE 22P02)"})j",
       "获取记忆失败"},
      {"GET", "/api/v1/memories/a/b", 500,
       R"j({"error":"查询记忆失败: ERROR: invalid input syntax for type uuid: \"a/b\" (SQLSTATE 22P02)"})j",
       "获取记忆失败"},
      {"GET", "/api/v1/memories/abc%20def", 500,
       R"j({"error":"查询记忆失败: ERROR: invalid input syntax for type uuid: \"abc def\" (SQLSTATE 22P02)"})j",
       "获取记忆失败"},
      {"GET", "/api/v1/memories/a%2Fb", 500,
       R"j({"error":"查询记忆失败: ERROR: invalid input syntax for type uuid: \"a/b\" (SQLSTATE 22P02)"})j",
       "获取记忆失败"},
      {"GET", "/api/v1/thinking/stats/", 500,
       R"j({"error":"查询思考日志失败: ERROR: invalid input syntax for type uuid: \"stats/\" (SQLSTATE 22P02)"})j",
       "获取思考日志失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t mark = LogMark(svc());
    HttpReply r = call(c.method, c.target);
    ExpectJson(r, c.status, c.doc);
    if (!c.logged.empty()) ExpectLoggedFailure(svc(), mark, r, c.logged);
  }
}

TEST_F(RoutingTest, HeadOptionsAndLowerCaseMethodsGet405OnEveryEndpoint) {
  const std::string doc = kMethodNotAllowed + "\n";
  const Headers headers = {{"Content-Type", "application/json"},
                           {"Content-Length", std::to_string(doc.size())}};
  // One connection: a HEAD answer that carried its body would garble the next answer.
  HttpClient c(svc().port());
  for (const std::string& target : std::vector<std::string>{
           "/api/v1/memories?user_id=u1", "/api/v1/memories/" + kUuid, "/api/v1/memories/query",
           "/api/v1/memories/consolidate", "/api/v1/memories/decay",
           "/api/v1/memories/categories?user_id=u1", "/api/v1/thinking",
           "/api/v1/thinking/" + kUuid, "/api/v1/thinking/stats"}) {
    SCOPED_TRACE(target);
    ExpectAnswer(c.request("HEAD", target), 405, headers, "");
    ExpectAnswer(c.request("OPTIONS", target), 405, headers, doc);
    // Methods are compared as sent.
    ExpectAnswer(c.request("get", target), 405, headers, doc);
  }
}

TEST_F(RoutingTest, AnswersEscapeHtmlCharactersLineSeparatorsAndControls) {
  const std::string u = user();
  // Invalid UTF-8 and a lone surrogate escape arrive as U+FFFD; a surrogate pair as its character.
  const std::string body =
      R"({"user_id":")" + u +
      R"(","content":"a<b & c>d \u2028\u2029 \"q\" \\ \/ \t\n\r\b\f \u0001\u001f)"
      "\x7f"
      " 中文 \\ud83d\\ude00 \xff \\ud800 end\",\"keywords\":[\"a<b\"]}";
  const std::string content =
      R"(a\u003cb \u0026 c\u003ed \u2028\u2029 \"q\" \\ / \t\n\r\b\f \u0001\u001f)"
      "\x7f"
      " 中文 😀 \xEF\xBF\xBD \xEF\xBF\xBD end";
  HttpReply created = call("POST", "/api/v1/memories", body);
  MemoryView m{.user = u, .content = content, .keywords = R"(["a\u003cb"])"};
  ExpectNormalizedJson(created, 201, R"({"memory":)" + MemoryJson(m) + R"(,"status":"saved"})");

  // Read back from the database: the same text.
  m.lastAccess = m.updatedAt = "<time>";
  ExpectNormalizedJson(call("GET", "/api/v1/memories/" + FirstId(created.body)), 200,
                       R"({"memory":)" + MemoryJson(m) + "}");
}

TEST_F(RoutingTest, BodiesAreDecodedByTheirFirstValue) {
  const std::string u = user();
  int n = 0;
  // In the bodies, "U" stands for a user id of the case.
  auto withUser = [&](std::string s, const std::string& id) {
    for (size_t at; (at = s.find("\"U\"")) != std::string::npos;) s.replace(at, 3, Quote(id));
    return s;
  };
  const std::string fmt = "请求格式错误: ";
  struct Fault {
    std::string body, message;
  } faults[] = {
      {"[]", fmt + "cannot decode array into an object"},
      {"5", fmt + "cannot decode number into an object"},
      {"\"text\"", fmt + "cannot decode string into an object"},
      {"", fmt + "unexpected end of JSON input"},
      {"   ", fmt + "unexpected end of JSON input"},
      {R"({"user_id":"U","content":"x")", fmt + "unexpected end of JSON input"},
      {R"({"user_id":"U","content":"x",})",
       fmt + "invalid character '}' looking for beginning of object key string"},
      {R"({"user_id":"U","content":"x","foo":[1,}})",
       fmt + "invalid character '}' looking for beginning of value"},
      {R"({"user_id":"U","content":"x","priority":"5"})",
       fmt + "cannot decode string into field priority of type int64"},
      {R"({"user_id":"U","content":"x","priority":5.0})",
       fmt + "cannot decode number 5.0 into field priority of type int64"},
      {R"({"user_id":"U","content":"x","priority":1e2})",
       fmt + "cannot decode number 1e2 into field priority of type int64"},
      {R"({"user_id":"U","content":"x","importance":9223372036854775808})",
       fmt + "cannot decode number 9223372036854775808 into field importance of type int64"},
      {R"({"user_id":123,"content":"x"})",
       fmt + "cannot decode number into field user_id of type string"},
      {R"({"user_id":"U","content":"x","keywords":"a"})",
       fmt + "cannot decode string into field keywords of type list of strings"},
      {R"({"user_id":"U","content":"x","keywords":[1]})",
       fmt + "cannot decode number into an element of field keywords of type string"},
      {"null", "缺少 user_id 或 content"},
      {R"({"user_id":"U","content":null})", "缺少 user_id 或 content"},
  };
  size_t mark = LogMark(svc());
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.body);
    ExpectError(call("POST", "/api/v1/memories", withUser(f.body, u)), 400, f.message);
  }
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});

  struct Accepted {
    std::string body;
    MemoryView view;  // user filled in below
  } accepted[] = {
      {R"({"user_id":"U","content":"first value"} {"user_id":"other")", {.content = "first value"}},
      {" \n\t{\"user_id\":\"U\",\"content\":\"x\"}[1,2", {.content = "x"}},
      {R"({"USER_ID":"U","Content":"upper"})", {.content = "upper"}},
      {R"({"user_id":"earlier","User_Id":"U","content":"last key wins"})",
       {.content = "last key wins"}},
      {R"({"user_id":"U","content":"x","foo":{"a":[1,{"b":null}],"c":"d"},"bar":true})",
       {.content = "x"}},
      {R"({"user_id":"U","content":"nulls","summary":null,"priority":null,"keywords":null})",
       {.content = "nulls"}},
      {R"({"user_id":"U","content":"kw","keywords":[]})", {.content = "kw", .keywords = "[]"}},
      {R"({"user_id":"U","content":"kw","keywords":["a",null,"a"]})",
       {.content = "kw", .keywords = R"(["a","","a"])"}},
      {R"({"user_id":"U","content":"min","priority":-9223372036854775808})",
       {.content = "min", .priority = 1}},
  };
  for (Accepted& a : accepted) {
    SCOPED_TRACE(a.body);
    std::string id = u + "_" + std::to_string(++n);
    a.view.user = id;
    ExpectNormalizedJson(call("POST", "/api/v1/memories", withUser(a.body, id)), 201,
                         R"({"memory":)" + MemoryJson(a.view) + R"(,"status":"saved"})");
  }
}

TEST_F(RoutingTest, IntegerQueryParametersAreDigitsOnlyWithWrappingArithmetic) {
  const std::string u = user();
  testsupport::runSql(svc().dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, importance) SELECT '" + u +
                          "', md5(i::text), CASE WHEN i <= 3 THEN 8 ELSE 5 END "
                          "FROM generate_series(1, 55) i");
  struct Case {
    std::string query;
    long long total;
  } cases[] = {
      {"limit=007", 7},
      {"limit=", 50},
      {"limit=-1", 50},
      {"limit=5&limit=9", 5},
      {"limit=%35", 5},
      {"limit=1e3", 50},
      {"limit=18446744073709551616", 50},  // wraps to 0, then the listing's default
      {"limit=18446744073709551617", 1},
      {"limit=9223372036854775808", 50},  // wraps negative
      {"limit=+5", 50},                   // a blank
      {"limit=%2B5", 50},
      {"limit=abc", 50},
      {"limit=0", 50},
      {"limit=5;x", 50},  // malformed pair dropped
      {"limit=%zz&limit=3", 3},
      {"limit=3&limit=%zz", 3},
      {"limit=%D9%A3", 50},  // a non-ASCII digit
      {"LIMIT=3", 50},
      {"limit=52", 52},
      {"limit=1000", 55},
      {"min_importance=8", 3},
      {"min_importance=08&limit=2", 2},
      {"min_importance=x", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = call("GET", "/api/v1/memories?user_id=" + u + "&" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(TotalOf(r.body), c.total);
    EXPECT_EQ(static_cast<long long>(StringValues(r.body, "id").size()), c.total);
    EXPECT_TRUE(r.body.ends_with(",\"total\":" + std::to_string(c.total) + ",\"user_id\":\"" + u +
                                 "\"}\n"));
  }
}

}  // namespace
}  // namespace quillery::e2e

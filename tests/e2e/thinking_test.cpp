// The thinking-log endpoints: create, list, read one, statistics.

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

// Drives the thinking-log routes of a running service over HTTP and compares status, body and log
// output with exact expected values. The fixture tests share one service and its database, so they
// call user() for an id of their own, or empty the table first when an answer spans users. Rows
// whose age or number matters are inserted by SQL, the others through the API. The time-zone test
// starts a service of its own, because its database needs a different setting.
struct ThinkingTag {};
using ThinkingTest = SharedServiceTest<ThinkingTag>;

// A well-formed UUID that no test here stores. It passes the uuid cast in the database, so the
// lookup ends in 404 and not in the 500 that a malformed id gives.
const std::string kUnknownId = "6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f";

// Table-driven: each case sends one request and expects the exact status and error text. A
// missing, empty or null content gives 400, as does a field of the wrong JSON type, and a method
// the route does not serve gives 405. With an empty id the 400 comes before the method check, so
// even OPTIONS gets it.
TEST_F(ThinkingTest, RefusesMissingInputAndUnservedMethods) {
  const std::string byId = "/api/v1/thinking/" + kUnknownId;
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/api/v1/thinking", "{}", 400, "缺少 content"},
      {"POST", "/api/v1/thinking", R"({"content":"","user_id":"u1"})", 400, "缺少 content"},
      {"POST", "/api/v1/thinking", "null", 400, "缺少 content"},
      {"POST", "/api/v1/thinking", R"({"content":"c","tool_calls":[{"name":"search"}]})", 400,
       "请求格式错误: cannot decode array into field tool_calls of type string"},
      {"POST", "/api/v1/thinking", R"({"content":"c","tool_call_count":"3"})", 400,
       "请求格式错误: cannot decode string into field tool_call_count of type int64"},
      {"POST", "/api/v1/thinking", "[]", 400, "请求格式错误: cannot decode array into an object"},
      {"PUT", "/api/v1/thinking", "{}", 405, "method not allowed"},
      {"DELETE", "/api/v1/thinking", "", 405, "method not allowed"},
      {"POST", byId, "{}", 405, "method not allowed"},
      {"PUT", byId, "{}", 405, "method not allowed"},
      {"DELETE", byId, "", 405, "method not allowed"},
      {"POST", "/api/v1/thinking/stats", "{}", 405, "method not allowed"},
      {"DELETE", "/api/v1/thinking/stats", "", 405, "method not allowed"},
      {"GET", byId, "", 404, "思考日志不存在"},
      // Nothing after the slash: the same answer whatever the method.
      {"GET", "/api/v1/thinking/", "", 400, "缺少思考日志 ID"},
      {"POST", "/api/v1/thinking/", "{}", 400, "缺少思考日志 ID"},
      {"PUT", "/api/v1/thinking/", "{}", 400, "缺少思考日志 ID"},
      {"DELETE", "/api/v1/thinking/", "", 400, "缺少思考日志 ID"},
      {"OPTIONS", "/api/v1/thinking/?user_id=u1", "", 400, "缺少思考日志 ID"},
  };
  // Taken before the first request, so that the comparison at the end covers the whole table: none
  // of these refusals may write a message to the service log.
  size_t mark = LogMark(svc());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ExpectError(call(c.method, c.target, c.body), c.status, c.message);
  }
  // The document a GET would receive, trailing newline included. HEAD must announce its length
  // while sending no body.
  const std::string doc = R"({"error":"缺少思考日志 ID"})"
                          "\n";
  ExpectAnswer(
      call("HEAD", "/api/v1/thinking/"), 400,
      {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(doc.size())}}, "");
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
}

// The id is not checked for its shape before the query, so "abc" reaches PostgreSQL and comes back
// as SQLSTATE 22P02. The client sees a 500 with the database text, and the same failure must
// appear in the log after the mark.
TEST_F(ThinkingTest, AnIdThatIsNotAUuidIsADatabaseFailure) {
  size_t mark = LogMark(svc());
  HttpReply r = call("GET", "/api/v1/thinking/abc");
  ExpectError(
      r, 500,
      R"(查询思考日志失败: ERROR: invalid input syntax for type uuid: "abc" (SQLSTATE 22P02))");
  ExpectLoggedFailure(svc(), mark, r, "获取思考日志失败");
}

TEST_F(ThinkingTest, CreatesWithDefaultsAndReadsBack) {
  const std::string u = user();
  ExpectNormalizedJson(
      call("POST", "/api/v1/thinking", R"({"content":"only content"})"), 201,
      R"({"status":"saved","thinking":{"id":"<id>","user_id":"admin_admin","content":"only content",)"
      R"("tool_calls":"[]","tool_call_count":0,"content_length":0,"created_at":"<time>"}})");

  // The counts are stored as sent, never derived; the tool calls stay text.
  HttpReply created =
      call("POST", "/api/v1/thinking",
           R"({"user_id":")" + u +
               R"(","content":"想一想 <plan>","tool_calls":"[{\"name\":\"search\"}]",)"
               R"("tool_call_count":7,"content_length":-2,"extra":{"x":1}})");
  const std::string record =
      R"({"id":"<id>","user_id":")" + u +
      R"(","content":"想一想 \u003cplan\u003e","tool_calls":"[{\"name\":\"search\"}]",)"
      R"("tool_call_count":7,"content_length":-2,"created_at":"<time>"})";
  ExpectNormalizedJson(created, 201, R"({"status":"saved","thinking":)" + record + "}");

  // Read back: the very same record, creation time included.
  const std::string id = FirstId(created.body);
  // Cuts the record out of {"status":"saved","thinking":{...}} plus newline. The key with its
  // quotes and colon is 11 characters long, so with the key at 18 the record starts at 29. The
  // final 2 characters taken off are the outer brace and the newline.
  const std::string savedRecord =
      created.body.substr(created.body.find("\"thinking\":") + 11,
                          created.body.size() - created.body.find("\"thinking\":") - 11 - 2);
  ExpectJson(call("GET", "/api/v1/thinking/" + id), 200, R"({"thinking":)" + savedRecord + "}");
}

TEST_F(ThinkingTest, ListsNewestFirstWithLimitAndOffset) {
  const std::string u = user();
  ExpectJson(call("GET", "/api/v1/thinking?user_id=" + u), 200, R"({"logs":[],"total":0})");
  // "log 1" is the newest.
  testsupport::runSql(svc().dbUrl(),
                      "INSERT INTO thinking_logs (user_id, content, created_at) SELECT '" + u +
                          "', 'log ' || i, NOW() - i * INTERVAL '1 minute' "
                          "FROM generate_series(1, 25) i");
  auto logs = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("log " + std::to_string(i));
    return out;
  };
  // Without a limit a page holds 20 rows. A limit of 0 or one that is no number falls back to 20,
  // and a bad offset counts as 0. Offset 24 leaves just the 25th row, offset 25 none.
  struct Case {
    std::string query;
    std::vector<std::string> contents;
  } cases[] = {
      {"", logs(1, 20)},
      {"&limit=5&offset=5", logs(6, 10)},
      {"&limit=0", logs(1, 20)},
      {"&limit=x", logs(1, 20)},
      {"&offset=x&limit=2", logs(1, 2)},
      {"&limit=30", logs(1, 25)},
      {"&offset=24", logs(25, 25)},
      {"&offset=25", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = call("GET", "/api/v1/thinking?user_id=" + u + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(StringValues(r.body, "content"), c.contents);
    // The total is the number of rows in this page, not of the user's rows: limit=5&offset=5
    // answers 5 although 25 are stored.
    EXPECT_TRUE(r.body.ends_with("],\"total\":" + std::to_string(c.contents.size()) + "}\n"))
        << r.body;
  }
}

// Statistics and the listing without a user cover every user's logs, so this test starts from an
// empty table.
TEST_F(ThinkingTest, SummarisesAndListsAcrossUsers) {
  testsupport::runSql(svc().dbUrl(), "TRUNCATE thinking_logs");
  ExpectJson(call("GET", "/api/v1/thinking/stats"), 200,
             R"({"stats":{"total_logs":0,"total_tool_calls":0,"avg_content_length":0,)"
             R"("latest_at":""}})");
  ExpectJson(call("GET", "/api/v1/thinking"), 200, R"({"logs":[],"total":0})");

  ASSERT_EQ(call("POST", "/api/v1/thinking",
                 R"({"user_id":"a","content":"x","tool_call_count":3,"content_length":1})")
                .status,
            201);
  ASSERT_EQ(call("POST", "/api/v1/thinking",
                 R"({"user_id":"b","content":"yy","tool_call_count":4,"content_length":2})")
                .status,
            201);
  // The statistics report the newest time in PostgreSQL's own text form, so the expected value is
  // read with the same cast. The other figures follow from the two logs: 3 + 4 = 7 tool calls and
  // (1 + 2) / 2 = 1.5 average length.
  auto latest =
      testsupport::sqlValue(svc().dbUrl(), "SELECT max(created_at)::text FROM thinking_logs");
  ASSERT_TRUE(latest);
  ExpectJson(call("GET", "/api/v1/thinking/stats"), 200,
             R"({"stats":{"total_logs":2,"total_tool_calls":7,"avg_content_length":1.5,)"
             R"("latest_at":")" +
                 *latest + R"("}})");
  HttpReply all = call("GET", "/api/v1/thinking");
  EXPECT_EQ(StringValues(all.body, "user_id"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(TotalOf(all.body), 2);
}

// Instants keep the offset the database reports them in.
TEST(ThinkingTimeZone, InstantsKeepTheDatabaseOffset) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  // ALTER DATABASE ... SET affects sessions opened afterwards, so the zone has to be set before
  // the service connects. The DO block is needed because the statement takes no expression as
  // database name.
  auto s = RunningService::WithFreshDatabase({}, [](const std::string& url) {
    testsupport::runSql(url,
                        "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET timezone = %L', "
                        "current_database(), 'Asia/Shanghai'); END $$");
  });
  ASSERT_NE(s, nullptr);
  HttpReply log = s->call("POST", "/api/v1/thinking", R"({"content":"c"})");
  HttpReply memory = s->call("POST", "/api/v1/memories", R"({"user_id":"u1","content":"c"})");
  for (const HttpReply* r : {&log, &memory}) {
    std::vector<std::string> created = StringValues(r->body, "created_at");
    ASSERT_EQ(created.size(), 1u) << r->body;
    EXPECT_TRUE(created[0].ends_with("+08:00")) << created[0];
  }
  // The memory read back every way keeps it too (rows that would come in binary in a UTC session
  // come in text here).
  std::vector<std::string> ids = StringValues(memory.body, "id");
  ASSERT_EQ(ids.size(), 1u) << memory.body;
  const HttpReply reads[] = {
      s->call("GET", "/api/v1/memories/" + ids[0]),
      s->call("GET", "/api/v1/memories?user_id=u1"),
      s->call("POST", "/api/v1/memories/query", R"({"user_id":"u1","query_text":"c"})"),
  };
  for (const HttpReply& r : reads) {
    for (const char* key : {"created_at", "updated_at", "last_access"}) {
      std::vector<std::string> at = StringValues(r.body, key);
      ASSERT_EQ(at.size(), 1u) << key << " in " << r.body;
      EXPECT_TRUE(at[0].ends_with("+08:00")) << at[0];
    }
  }
  HttpReply stats = s->call("GET", "/api/v1/thinking/stats");
  std::vector<std::string> latest = StringValues(stats.body, "latest_at");
  ASSERT_EQ(latest.size(), 1u) << stats.body;
  // This value is PostgreSQL's text form, which shortens a whole-hour offset to "+08", unlike the
  // "+08:00" of the records above.
  EXPECT_TRUE(latest[0].ends_with("+08")) << latest[0];
  EXPECT_EQ(latest[0],
            testsupport::sqlValue(s->dbUrl(), "SELECT max(created_at)::text FROM thinking_logs"));
}

}  // namespace
}  // namespace quillery::e2e

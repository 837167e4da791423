// Recall, consolidation and decay over HTTP.

#include <regex>

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

struct RecallTag {};
using RecallMaintenanceTest = SharedServiceTest<RecallTag>;

const std::string kRoutes[] = {"/api/v1/memories/query", "/api/v1/memories/consolidate",
                               "/api/v1/memories/decay"};

// The "importance" values of a list answer, in order.
std::vector<int> Importances(const std::string& body) {
  static const std::regex re(R"("importance":(-?\d+))");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoi((*it)[1].str()));
  }
  return out;
}

TEST_F(RecallMaintenanceTest, ChecksMethodThenBodyThenUser) {
  struct Case {
    std::string method, query, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "", "", 405, "method not allowed"},
      {"GET", "", "[]", 405, "method not allowed"},
      {"PUT", "", R"({"user_id":"u1"})", 405, "method not allowed"},
      {"DELETE", "", "", 405, "method not allowed"},
      {"POST", "", "[]", 400, "请求格式错误: cannot decode array into an object"},
      {"POST", "", "", 400, "请求格式错误: unexpected end of JSON input"},
      {"POST", "", R"({"user_id":7})", 400,
       "请求格式错误: cannot decode number into field user_id of type string"},
      {"POST", "", "{}", 400, "缺少 user_id"},
      {"POST", "", "null", 400, "缺少 user_id"},
      {"POST", "", R"({"user_id":""})", 400, "缺少 user_id"},
      // The user is read from the body only.
      {"POST", "?user_id=u1", "{}", 400, "缺少 user_id"},
  };
  size_t mark = LogMark(svc());
  for (const std::string& route : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + route + c.query + " " + c.body);
      ExpectError(call(c.method, route + c.query, c.body), c.status, c.message);
    }
  }
  // Fields only recall reads.
  ExpectError(call("POST", kRoutes[0], R"({"user_id":"u1","limit":"5"})"), 400,
              "请求格式错误: cannot decode string into field limit of type int64");
  ExpectError(call("POST", kRoutes[0], R"({"user_id":"u1","min_importance":1.5})"), 400,
              "请求格式错误: cannot decode number 1.5 into field min_importance of type int64");
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
}

TEST_F(RecallMaintenanceTest, RecallsTheMostImportantMatches) {
  const std::string u = user();
  ExpectJson(call("POST", kRoutes[0], R"({"user_id":")" + u + R"(","query_text":"x"})"), 200,
             R"({"memories":[],"query":"x","total":0,"user_id":")" + u + R"("})");

  // Twelve unrelated memories of importance 1 to 12, and one that a query can find.
  testsupport::runSql(svc().dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, importance) SELECT '" + u +
                          "', md5(i::text), i FROM generate_series(1, 12) i");
  HttpReply created = call(
      "POST", "/api/v1/memories",
      R"({"user_id":")" + u + R"(","content":"Apple pie recipe","importance":1,"priority":0})");
  ASSERT_EQ(created.status, 201);

  struct Case {
    std::string fields;  // after user_id
    std::string query;   // as echoed
    std::vector<int> importances;
  } cases[] = {
      {"", "", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
      {R"(,"limit":-3)", "", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
      {R"(,"limit":0)", "", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
      {R"(,"limit":3)", "", {12, 11, 10}},
      {R"(,"limit":100)", "", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 1}},
      // Nothing matches: every candidate goes on.
      {R"(,"query_text":"no such words","limit":2)", "no such words", {12, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    HttpReply r = call("POST", kRoutes[0], R"({"user_id":")" + u + "\"" + c.fields + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Importances(r.body), c.importances);
    EXPECT_TRUE(r.body.ends_with(R"(],"query":")" + c.query + R"(","total":)" +
                                 std::to_string(c.importances.size()) + R"(,"user_id":")" + u +
                                 "\"}\n"))
        << r.body;
  }

  // A query in lower case finds the capitalised content; recall counts no access.
  MemoryView apple{.user = u,
                   .content = "Apple pie recipe",
                   .importance = 1,
                   .lastAccess = "<time>",
                   .updatedAt = "<time>"};
  ExpectNormalizedJson(
      call("POST", kRoutes[0], R"({"user_id":")" + u + R"(","query_text":"apple"})"), 200,
      R"({"memories":[)" + MemoryJson(apple) +
          R"(],"query":"apple","total":1,)"
          R"("user_id":")" +
          u + R"("})");
}

TEST_F(RecallMaintenanceTest, ConsolidatesNearDuplicates) {
  const std::string u = user();
  const std::string done =
      R"(,"message":"记忆整理完成","status":"consolidated","user_id":")" + u + R"("})";
  ExpectJson(call("POST", kRoutes[1], R"({"user_id":")" + u + R"("})"), 200,
             R"({"merged":0)" + done);

  // Two memories with the same content (intake would have folded them): the newer survives.
  testsupport::runSql(svc().dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, created_at) VALUES ('" + u +
                          "', 'same words here', NOW() - INTERVAL '1 hour'), ('" + u +
                          "', 'same words here', NOW()), ('" + u +
                          "', 'something else', NOW() - INTERVAL '2 hours')");
  auto newer = testsupport::sqlValue(
      svc().dbUrl(), "SELECT id FROM memory_entries WHERE user_id = '" + u +
                         "' AND content = 'same words here' ORDER BY created_at DESC LIMIT 1");
  auto older = testsupport::sqlValue(
      svc().dbUrl(), "SELECT id FROM memory_entries WHERE user_id = '" + u +
                         "' AND content = 'same words here' ORDER BY created_at LIMIT 1");
  ASSERT_TRUE(newer && older);

  size_t mark = LogMark(svc());
  ExpectJson(call("POST", kRoutes[1], R"({"user_id":")" + u + R"(","extra":[1]})"), 200,
             R"({"merged":1)" + done);
  EXPECT_EQ(
      MessagesBeforeFence(svc(), mark),
      (std::vector<std::string>{"[quillery] 合并相似记忆: " + newer->substr(0, 8) + " <- " +
                                    older->substr(0, 8) + " (相似度 100%)",
                                "[quillery] 记忆整理完成: 用户 " + u + " 合并 1 条相似记忆"}));
  HttpReply list = call("GET", "/api/v1/memories?user_id=" + u);
  EXPECT_EQ(TotalOf(list.body), 2);
  ExpectNormalizedJson(call("GET", "/api/v1/memories/" + *newer), 200,
                       R"({"memory":)" +
                           MemoryJson({.user = u,
                                       .content = "same words here",
                                       .priority = 1,
                                       .importance = 6,
                                       .source = "consolidated",
                                       .lastAccess = "<time>",
                                       .updatedAt = "<time>"}) +
                           "}");
  ExpectError(call("GET", "/api/v1/memories/" + *older), 404, "记忆不存在");
}

TEST_F(RecallMaintenanceTest, DecaysStaleMemories) {
  const std::string u = user();
  const std::string done =
      R"(,"message":"记忆衰减完成","status":"decayed","user_id":")" + u + R"("})";
  ExpectJson(call("POST", kRoutes[2], R"({"user_id":")" + u + R"("})"), 200,
             R"({"decayed":0,"deleted":0)" + done);

  // Stale: demoted to 0 and then deleted; exempt by category; demoted only.
  testsupport::runSql(
      svc().dbUrl(),
      "INSERT INTO memory_entries (user_id, content, category, priority, importance, last_access) "
      "VALUES ('" +
          u + "', 'stale one', 'knowledge', 1, 2, NOW() - INTERVAL '40 days'), ('" + u +
          "', 'kept preference', 'user_preference', 2, 1, NOW() - INTERVAL '40 days'), ('" + u +
          "', 'stale two', 'knowledge', 2, 1, NOW() - INTERVAL '40 days')");
  size_t mark = LogMark(svc());
  ExpectJson(call("POST", kRoutes[2], R"({"user_id":")" + u + R"("})"), 200,
             R"({"decayed":2,"deleted":1)" + done);
  EXPECT_EQ(MessagesBeforeFence(svc(), mark),
            std::vector<std::string>{"[quillery] 记忆衰减完成: 用户 " + u +
                                     " 降级 2 条, 删除 1 条过期临时记忆"});
  HttpReply list = call("GET", "/api/v1/memories?user_id=" + u);
  EXPECT_EQ(StringValues(list.body, "content"),
            (std::vector<std::string>{"kept preference", "stale two"}));
  EXPECT_EQ(Importances(list.body), (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace quillery::e2e

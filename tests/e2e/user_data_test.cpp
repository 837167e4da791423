// A user's data over HTTP: export from one service, import into another over a database of its
// own, erasure; the routes' refusals, the import's own body limit and the access scopes.

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "access/digest.hpp"
#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

std::string CountOf(const std::string& db, std::string_view table, std::string_view user) {
  return testsupport::sqlValue(db, "SELECT count(*) FROM " + std::string(table) +
                                       " WHERE user_id = '" + std::string(user) + "'")
      .value_or("?");
}

void ExpectExport(const HttpReply& r, std::string_view body) {
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.body, body);
}

TEST(UserDataE2E, ExportImportIntoAnotherServiceAndForget) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  auto from = RunningService::WithFreshDatabase();
  auto to = RunningService::WithFreshDatabase({{"QUILLERY_IMPORT_BODY_LIMIT", "2000000"}});
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);

  ASSERT_EQ(from->call("POST", "/api/v1/memories",
                       R"({"user_id":"u1","content":"likes green tea","keywords":["tea"]})")
                .status,
            201);
  ASSERT_EQ(from->call("POST", "/api/v1/thinking", R"({"user_id":"u1","content":"pondered"})")
                .status,
            201);
  // A few hundred more, so that the export is longer than one answer sent whole.
  testsupport::runSql(from->dbUrl(),
                      "INSERT INTO memory_entries (user_id, content, created_at) SELECT 'u1', "
                      "'fact ' || i, '2026-05-01'::timestamptz + i * interval '1 ms' "
                      "FROM generate_series(1, 400) i; "
                      "INSERT INTO memory_entries (user_id, content) VALUES ('u2', 'other')");

  HttpReply exported = from->call("GET", "/api/v1/users/u1/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_TRUE(exported.chunked);
  ExpectExport(exported, exported.body);
  size_t lines = 0;
  for (char c : exported.body) lines += c == '\n';
  EXPECT_EQ(lines, 402u);
  EXPECT_EQ(exported.body.find("\"u2\""), std::string::npos);

  // Into the other service: byte for byte the same export comes out of it.
  ExpectJson(to->call("POST", "/api/v1/users/u1/import", exported.body), 200,
             R"({"skipped":0,"stored":402,"user_id":"u1"})");
  ExpectExport(to->call("GET", "/api/v1/users/u1/export"), exported.body);
  ExpectJson(to->call("POST", "/api/v1/users/u1/import", exported.body), 200,
             R"({"skipped":402,"stored":0,"user_id":"u1"})");

  // A short export goes out whole, with its length; a user without data has an empty one.
  HttpReply empty = to->call("GET", "/api/v1/users/nobody/export");
  ExpectAnswer(empty, 200, {{"Content-Type", "application/x-ndjson"}, {"Content-Length", "0"}},
               "");

  // Into a user of another name: refused at the first line, nothing stored.
  ExpectError(to->call("POST", "/api/v1/users/u3/import", exported.body), 400,
              "第 1 行: user_id 与路径中的用户不符");
  // A bad line at the end: nothing of the rest is stored either.
  ExpectError(to->call("POST", "/api/v1/users/u4/import",
                       R"({"type":"thinking","id":"7b0c6f7e-0000-4000-8000-000000000001",)"
                       R"("user_id":"u4","content":"t","tool_calls":"[]","tool_call_count":0,)"
                       R"("content_length":0,"created_at":null})"
                       "\n{\"type\":\"thinking\"\n"),
              400, "第 2 行: 不是有效的 JSON 对象: unexpected end of JSON input");
  EXPECT_EQ(CountOf(to->dbUrl(), "thinking_logs", "u4"), "0");

  // Erasure: the counts, then zeros; another user's data stays.
  ExpectJson(from->call("DELETE", "/api/v1/users/u1"), 200,
             R"({"deleted_memories":401,"deleted_thinking_logs":1,"user_id":"u1"})");
  ExpectJson(from->call("DELETE", "/api/v1/users/u1"), 200,
             R"({"deleted_memories":0,"deleted_thinking_logs":0,"user_id":"u1"})");
  EXPECT_EQ(CountOf(from->dbUrl(), "memory_entries", "u2"), "1");
  ExpectAnswer(from->call("GET", "/api/v1/users/u1/export"),
               200, {{"Content-Type", "application/x-ndjson"}, {"Content-Length", "0"}}, "");
}

TEST(UserDataE2E, RefusesWhatIsNoUserRouteAndUploadsPastTheImportLimit) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  auto svc = RunningService::WithFreshDatabase({{"QUILLERY_IMPORT_BODY_LIMIT", "300"}});
  ASSERT_NE(svc, nullptr);
  const std::string notFound = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string message;  // the error envelope's; empty for the router's 404
  } cases[] = {
      {"GET", "/api/v1/users/u1", 404, ""},
      {"GET", "/api/v1/users/u1/other", 404, ""},
      {"POST", "/api/v1/users/u1/export", 404, ""},
      {"POST", "/api/v1/users/u1", 404, ""},
      {"PUT", "/api/v1/users/u1", 405, "method not allowed"},
      {"GET", "/api/v1/users/", 400, "缺少用户 ID"},
      {"DELETE", "/api/v1/users/", 400, "缺少用户 ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = svc->call(c.method, c.target);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, notFound);
    } else {
      ExpectError(r, c.status, c.message);
    }
  }

  const std::string line = R"({"type":"thinking","id":"7b0c6f7e-0000-4000-8000-000000000002",)"
                           R"("user_id":"u1","content":"t","tool_calls":"[]","tool_call_count":0,)"
                           R"("content_length":0,"created_at":"2026-01-01T00:00:00Z"})"
                           "\n";
  ASSERT_LT(line.size(), 300u);
  ExpectJson(svc->call("POST", "/api/v1/users/u1/import", line), 200,
             R"({"skipped":0,"stored":1,"user_id":"u1"})");
  HttpReply tooLarge = svc->call("POST", "/api/v1/users/u1/import", line + line);
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(ErrorText(tooLarge.body), "请求体过大");
  // The limit is the import's alone: other routes keep the server's.
  EXPECT_EQ(svc->call("POST", "/api/v1/memories",
                      R"({"user_id":"u1","content":")" + std::string(1000, 'x') + R"("})")
                .status,
            201);
}

// With keys, the three routes reach only the users of the key's scope.
TEST(UserDataE2E, FollowTheKeysScopes) {
  if (!testsupport::adminConnString()) GTEST_SKIP() << "QUILLERY_TEST_PG is not set";
  constexpr std::string_view kAliceKey = "qk_e2e-alice-key-000000000000000000000000000";
  char name[] = "/tmp/quillery-e2e-userkeys-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name) << "alice-app " << access::ToHex(access::Sha256(kAliceKey)) << " alice\n";
  auto svc = RunningService::WithFreshDatabase({{"API_KEYS_FILE", name}});
  ::unlink(name);
  ASSERT_NE(svc, nullptr);

  auto call = [&](std::string_view method, std::string_view target, bool withKey) {
    HttpClient c(svc->port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (withKey) headers.emplace_back("Authorization", "Bearer " + std::string(kAliceKey));
    return c.request(method, target, "", headers);
  };
  const std::string notThisUser = "该 API 密钥无权访问此用户的数据";
  for (const auto& [method, who] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/export"}, {"POST", "/import"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    ExpectError(call(method, "/api/v1/users/bob" + who, true), 403, notThisUser);
    EXPECT_EQ(call(method, "/api/v1/users/alice" + who, false).status, 401);
    EXPECT_EQ(call(method, "/api/v1/users/alice" + who, true).status, 200);
  }
}

}  // namespace
}  // namespace quillery::e2e

// The memory endpoints: list, create, read, replace, delete and category counts.

#include "e2e/e2e_support.hpp"

namespace quillery::e2e {
namespace {

// An empty tag used only as a template argument. It makes this suite's SharedServiceTest a type of
// its own, so static members of that template are not shared with a suite that passes another tag.
struct MemoriesTag {};
class MemoriesTest : public SharedServiceTest<MemoriesTag> {
 protected:
  // Creates a memory that must be inserted; its id.
  static std::string Create(std::string_view body) {
    // The checks here are EXPECT, not ASSERT, because a fatal assertion returns without a value
    // and cannot stand in a function that returns a string. After a failure the caller still goes
    // on with whatever id was found.
    HttpReply r = call("POST", "/api/v1/memories", body);
    EXPECT_EQ(r.status, 201) << r.body;
    std::string id = FirstId(r.body);
    // Status 201 alone does not prove an insert, since a create that is folded into a stored
    // memory answers 201 too, with an empty id. The non-empty id is what tells the two apart.
    EXPECT_FALSE(id.empty()) << r.body;
    return id;
  }
};

// A well-formed UUID that no test here stores. It passes the database's uuid parsing, so a read
// ends in 404, while a malformed id such as "not-a-uuid" ends in 500.
const std::string kUnknown = "/api/v1/memories/6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f";

TEST_F(MemoriesTest, RefusesMissingInputAndUnservedMethods) {
  const std::string u = user();
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/memories", "", 400, "缺少 user_id 参数"},
      {"GET", "/api/v1/memories?user_id=", "", 400, "缺少 user_id 参数"},
      {"GET", "/api/v1/memories?category=knowledge", "", 400, "缺少 user_id 参数"},
      {"GET", "/api/v1/memories/categories", "", 400, "缺少 user_id 参数"},
      {"POST", "/api/v1/memories", R"({"user_id":"u1"})", 400, "缺少 user_id 或 content"},
      {"POST", "/api/v1/memories", R"({"content":"c"})", 400, "缺少 user_id 或 content"},
      {"POST", "/api/v1/memories", R"({"user_id":"","content":"c"})", 400,
       "缺少 user_id 或 content"},
      {"POST", "/api/v1/memories", "{}", 400, "缺少 user_id 或 content"},
      {"POST", "/api/v1/memories", "[]", 400, "请求格式错误: cannot decode array into an object"},
      {"PUT", kUnknown, "[]", 400, "请求格式错误: cannot decode array into an object"},
      {"PUT", kUnknown, R"({"priority":"1"})", 400,
       "请求格式错误: cannot decode string into field priority of type int64"},
      {"GET", "/api/v1/memories/", "", 400, "缺少记忆 ID"},
      {"POST", "/api/v1/memories/", "{}", 400, "缺少记忆 ID"},
      {"PUT", "/api/v1/memories/", "{}", 400, "缺少记忆 ID"},
      {"DELETE", "/api/v1/memories/", "", 400, "缺少记忆 ID"},
      {"PATCH", "/api/v1/memories/", "", 400, "缺少记忆 ID"},
      {"GET", kUnknown, "", 404, "记忆不存在"},
      {"POST", kUnknown, "{}", 405, "method not allowed"},
      {"PATCH", kUnknown, "{}", 405, "method not allowed"},
      {"PUT", "/api/v1/memories", "{}", 405, "method not allowed"},
      {"DELETE", "/api/v1/memories?user_id=u1", "", 405, "method not allowed"},
      {"POST", "/api/v1/memories/categories?user_id=u1", "{}", 405, "method not allowed"},
      {"DELETE", "/api/v1/memories/categories?user_id=u1", "", 405, "method not allowed"},
  };
  // One mark serves the whole table: a message logged by any of these refusals shows up in the
  // single check after the loop. Client mistakes are answered but must not be logged.
  size_t mark = LogMark(svc());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ExpectError(call(c.method, c.target, c.body), c.status, c.message);
  }
  EXPECT_EQ(MessagesBeforeFence(svc(), mark), std::vector<std::string>{});
}

// Failures of the database come back as 500 with the store's text, logged first.
TEST_F(MemoriesTest, DatabaseFailuresAnswer500WithTheStoreText) {
  const std::string u = user();
  const std::string tooLong(65, 'x');
  // `logged` is the text the failure is reported under, and `prefix` is how the store's own
  // message must begin. An empty prefix accepts any message, because starts_with("") is true.
  struct Case {
    std::string method, target, body, logged, prefix;
  } cases[] = {
      {"GET", "/api/v1/memories/not-a-uuid", "", "获取记忆失败",
       R"(查询记忆失败: ERROR: invalid input syntax for type uuid: "not-a-uuid" (SQLSTATE 22P02))"},
      {"PUT", "/api/v1/memories/not-a-uuid", "{}", "更新记忆失败", ""},
      {"DELETE", "/api/v1/memories/not-a-uuid", "", "删除记忆失败", ""},
      // A user id longer than its column.
      {"POST", "/api/v1/memories", R"({"user_id":")" + tooLong + R"(","content":"c"})",
       "创建记忆失败", ""},
      // U+0000 is refused by the database, never stored cut short.
      {"POST", "/api/v1/memories", R"({"user_id":")" + u + R"(","content":"a\u0000b"})",
       "创建记忆失败", ""},
      // Bytes that are not UTF-8 in the query string reach the database as they are.
      {"GET", "/api/v1/memories?user_id=%FF", "", "列出记忆失败", "查询记忆失败: "},
      {"GET", "/api/v1/memories/categories?user_id=%FF", "", "获取分类统计失败",
       "查询分类统计失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The mark is taken anew for each case, as each one must produce its own logged failure. A
    // mark before the loop would let an earlier case's lines count for a later one.
    size_t mark = LogMark(svc());
    std::string message =
        ExpectLoggedFailure(svc(), mark, call(c.method, c.target, c.body), c.logged);
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
  }
  // The refused create with U+0000 used this same user. Had the database kept a shortened "a", the
  // list would hold one memory here instead of none.
  ExpectJson(call("GET", "/api/v1/memories?user_id=" + u), 200,
             R"({"memories":[],"total":0,"user_id":")" + u + R"("})");
}

TEST_F(MemoriesTest, ListsExactlyAndFilters) {
  const std::string u = user();
  ExpectJson(call("GET", "/api/v1/memories?user_id=" + u), 200,
             R"({"memories":[],"total":0,"user_id":")" + u + R"("})");
  // A limit that is not a number is no error: the request is answered as a normal listing, not
  // with 400.
  ExpectJson(call("GET", "/api/v1/memories?user_id=" + u + "&limit=abc"), 200,
             R"({"memories":[],"total":0,"user_id":")" + u + R"("})");

  // The three contents have no word in common, so none is folded into another. They are created in
  // the order a, b, c but expected as c, a, b, which neither insertion order nor its reverse would
  // give.
  Create(R"({"user_id":")" + u + R"(","content":"alpha beta gamma","importance":7})");
  Create(R"({"user_id":")" + u + R"(","content":"完全不同的内容","category":"personal_info"})");
  Create(R"({"user_id":")" + u + R"(","content":"zzz yyy xxx","priority":-4})");

  // Priority descending, then importance descending; a negative priority became 1 on create.
  MemoryView a{.user = u, .content = "alpha beta gamma", .importance = 7};
  // Neither a nor b sets a priority, so they tie below c's 1 and importance decides: 7 puts a
  // ahead of b, which has the default.
  MemoryView b{.user = u, .content = "完全不同的内容", .category = "personal_info"};
  MemoryView c{.user = u, .content = "zzz yyy xxx", .priority = 1};
  // A listing carries real times in these two fields, which the normalized comparison sees as
  // "<time>". The answer to a create does not, which is why the views in the create test leave
  // them at their defaults.
  for (MemoryView* m : {&a, &b, &c}) m->lastAccess = m->updatedAt = "<time>";
  ExpectNormalizedJson(call("GET", "/api/v1/memories?user_id=" + u), 200,
                       R"({"memories":[)" + MemoryJson(c) + "," + MemoryJson(a) + "," +
                           MemoryJson(b) + R"(],"total":3,"user_id":")" + u + R"("})");
  ExpectNormalizedJson(
      call("GET", "/api/v1/memories?user_id=" + u + "&category=personal_info"), 200,
      R"({"memories":[)" + MemoryJson(b) + R"(],"total":1,"user_id":")" + u + R"("})");
  // Only a, with importance 7, reaches the minimum of 6. The other two were created without an
  // importance, and the default lies below that.
  ExpectNormalizedJson(
      call("GET", "/api/v1/memories?user_id=" + u + "&min_importance=6"), 200,
      R"({"memories":[)" + MemoryJson(a) + R"(],"total":1,"user_id":")" + u + R"("})");
  // Three memories match but the total is 2, so "total" counts the memories returned under the
  // limit, not all that match.
  EXPECT_EQ(TotalOf(call("GET", "/api/v1/memories?user_id=" + u + "&limit=2").body), 2);
  // Another user's memories never show.
  ExpectJson(call("GET", "/api/v1/memories?user_id=" + u + "x"), 200,
             R"({"memories":[],"total":0,"user_id":")" + u + R"(x"})");
}

TEST_F(MemoriesTest, CreateAppliesDefaultsAndClamps) {
  const std::string u = user();
  // Priority is held between 1 and 10: -3 becomes 1 and 15 becomes 10. Importance is treated
  // differently: -2 and 0 are both replaced by 5, while 12 is kept, so it is not cut at 10.
  struct Case {
    // The text is pasted straight after the content value and before the closing brace, so a
    // non-empty one has to start with a comma.
    std::string fields;  // after user_id and content
    // A default MemoryView equals the answer to a create without optional fields; a case names
    // only what differs from that.
    MemoryView view;
  } cases[] = {
      {"", {}},
      {R"(,"priority":-3,"importance":-2)", {.priority = 1, .importance = 5}},
      {R"(,"priority":15,"importance":0)", {.priority = 10, .importance = 5}},
      {R"(,"priority":10,"importance":12)", {.priority = 10, .importance = 12}},
      {R"(,"summary":"s","category":"c","priority":3,"importance":9,"keywords":["k1","k2"],)"
       R"("session_id":"sess","source":"chat")",
       {.summary = "s",
        .category = "c",
        .priority = 3,
        .importance = 9,
        .keywords = R"(["k1","k2"])",
        .session = "sess",
        .source = "chat"}},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Contents far apart, so that none is folded into another.
    c.view.user = u;
    // Gives "a 0", "b 7919", "c 15838" and so on: another letter and a distant number for each
    // case.
    c.view.content = std::string(1, static_cast<char>('a' + n)) + " " + std::to_string(n * 7919);
    ++n;
    HttpReply r =
        call("POST", "/api/v1/memories",
             R"({"user_id":")" + u + R"(","content":")" + c.view.content + "\"" + c.fields + "}");
    ExpectNormalizedJson(r, 201, R"({"memory":)" + MemoryJson(c.view) + R"(,"status":"saved"})");
  }
}

TEST_F(MemoriesTest, ANearDuplicateIsFoldedIntoTheStoredMemory) {
  const std::string u = user();
  const std::string id = Create(R"({"user_id":")" + u +
                                R"(","content":"likes green tea every morning","importance":4,)"
                                R"("priority":1,"keywords":["tea","morning","green"]})");
  // Three of four keywords shared: a near-duplicate (0.75) whatever the contents say.
  HttpReply merged =
      call("POST", "/api/v1/memories",
           R"({"user_id":")" + u +
               R"(","content":"drinks green tea each morning at home","summary":"tea habit",)"
               R"("importance":6,"keywords":["tea","morning","green","home"]})");
  // The answer to a fold differs from what is stored: it has no id, a zero creation time, and the
  // default priority and source, while the stored memory keeps priority 1 and gets the source
  // "merged".
  MemoryView answer{.id = "",
                    .user = u,
                    .content = "drinks green tea each morning at home",
                    .summary = "tea habit",
                    .importance = 6,
                    .keywords = R"(["tea","morning","green","home"])",
                    .createdAt = "0001-01-01T00:00:00Z"};
  ExpectNormalizedJson(merged, 201, R"({"memory":)" + MemoryJson(answer) + R"(,"status":"saved"})");

  // The stored memory holds the merge; no second memory was made.
  MemoryView stored{.user = u,
                    .content = "drinks green tea each morning at home",
                    .summary = "tea habit",
                    .priority = 1,
                    .importance = 6,
                    .keywords = R"(["tea","morning","green","home"])",
                    .source = "merged",
                    .lastAccess = "<time>",
                    .updatedAt = "<time>"};
  HttpReply list = call("GET", "/api/v1/memories?user_id=" + u);
  ExpectNormalizedJson(
      list, 200,
      R"({"memories":[)" + MemoryJson(stored) + R"(],"total":1,"user_id":")" + u + R"("})");
  // The views above carry no actual id, so the JSON comparison cannot show which memory survived.
  // This check proves that the first one was updated in place rather than replaced by a new one.
  EXPECT_EQ(FirstId(list.body), id);
}

TEST_F(MemoriesTest, ReadingCountsAnAccessInTheBackground) {
  const std::string u = user();
  const std::string id = Create(R"({"user_id":")" + u + R"(","content":"counted"})");
  MemoryView m{.user = u, .content = "counted", .lastAccess = "<time>", .updatedAt = "<time>"};
  ExpectNormalizedJson(call("GET", "/api/v1/memories/" + id), 200,
                       R"({"memory":)" + MemoryJson(m) + "}");
  // The count lands after the answer; the next read shows it.
  ASSERT_TRUE(WaitFor([&] {
    // The count is polled in the database, not through the API, because each read over the API
    // would add an access of its own and the count could run past 1.
    return testsupport::sqlValue(
               svc().dbUrl(), "SELECT access_count FROM memory_entries WHERE id = '" + id + "'") ==
           "1";
  }));
  // The second read shows 1, not 2: an answer does not include the access that it causes itself.
  m.accessCount = 1;
  ExpectNormalizedJson(call("GET", "/api/v1/memories/" + id), 200,
                       R"({"memory":)" + MemoryJson(m) + "}");
}

TEST_F(MemoriesTest, PutReplacesEveryFieldAndDeleteRemoves) {
  const std::string u = user();
  // Each field starts with a value that differs from the one the PUT sends, so a field that was
  // not replaced, or a session that was, would show in the next read.
  const std::string id =
      Create(R"({"user_id":")" + u +
             R"(","content":"original","summary":"s","category":"personal_info","priority":3,)"
             R"("importance":8,"keywords":["k"],"session_id":"sess","source":"chat"})");
  const std::string path = "/api/v1/memories/" + id;
  const std::string updated = R"({"memory_id":")" + id + R"(","status":"updated"})";

  // user_id and session_id are not part of a replacement.
  ExpectJson(call("PUT", path,
                  R"({"content":"new","summary":"n","category":"knowledge","priority":2,)"
                  R"("importance":4,"keywords":["a","b"],"source":"edited","user_id":"thief",)"
                  R"("session_id":"other"})"),
             200, updated);
  // The category is left out because "knowledge", which the PUT sends, is the view's default. The
  // session is still "sess", although the PUT asked for "other".
  MemoryView m{.user = u,
               .content = "new",
               .summary = "n",
               .priority = 2,
               .importance = 4,
               .keywords = R"(["a","b"])",
               .session = "sess",
               .source = "edited",
               .lastAccess = "<time>",
               .updatedAt = "<time>"};
  ExpectNormalizedJson(call("GET", path), 200, R"({"memory":)" + MemoryJson(m) + "}");
  // The read just made adds its access in the background. Without this wait the later read could
  // show either 0 or 1.
  ASSERT_TRUE(WaitFor([&] {
    return testsupport::sqlValue(
               svc().dbUrl(), "SELECT access_count FROM memory_entries WHERE id = '" + id + "'") ==
           "1";
  }));
  m.accessCount = 1;

  // {} replaces with empty values: no defaults here.
  ExpectJson(call("PUT", path, "{}"), 200, updated);
  m.content = m.summary = m.category = m.source = "";
  // An importance of 0 stays 0 here, whereas a create turns it into 5.
  m.priority = m.importance = 0;
  // Keywords missing from a PUT are read back as JSON null, not as an empty array.
  m.keywords = "null";
  ExpectNormalizedJson(call("GET", path), 200, R"({"memory":)" + MemoryJson(m) + "}");

  ExpectJson(call("DELETE", path), 200, R"({"memory_id":")" + id + R"(","status":"deleted"})");
  ExpectError(call("GET", path), 404, "记忆不存在");
  // Deleting or replacing what is not there is still answered as done.
  ExpectJson(call("DELETE", path), 200, R"({"memory_id":")" + id + R"(","status":"deleted"})");
  ExpectJson(call("PUT", kUnknown, R"({"content":"x"})"), 200,
             R"({"memory_id":"6f1f3c2e-8a5b-4c1d-9e7f-0a1b2c3d4e5f","status":"updated"})");
  // Shows that the PUT answered with "updated" did not create the memory.
  ExpectError(call("GET", kUnknown), 404, "记忆不存在");
}

TEST_F(MemoriesTest, CountsCategoriesWithSortedKeys) {
  const std::string u = user();
  ExpectJson(call("GET", "/api/v1/memories/categories?user_id=" + u), 200,
             R"({"categories":{},"user_id":")" + u + R"("})");
  int n = 0;
  // The empty category is stored as "knowledge", which makes that count 2. "Zeta" sorts before
  // "knowledge" because upper-case letters come first in byte order.
  for (std::string_view category : {"personal_info", "knowledge", "personal_info", "Zeta", ""}) {
    // The numbers 0, 104729, 209458 and so on keep the contents apart; a fold would make the
    // counts add up to less than five.
    Create(R"({"user_id":")" + u + R"(","content":"entry )" + std::to_string(n++ * 104729) +
           R"(","category":")" + std::string(category) + R"("})");
  }
  ExpectJson(
      call("GET", "/api/v1/memories/categories?user_id=" + u), 200,
      R"({"categories":{"Zeta":1,"knowledge":2,"personal_info":2},"user_id":")" + u + R"("})");
}

}  // namespace
}  // namespace quillery::e2e

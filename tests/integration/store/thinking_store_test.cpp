// Thinking-log statements of the store against a real PostgreSQL.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/instant.hpp"
#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

using Lines = std::vector<std::string>;
using model::ThinkingLog;
using model::ThinkingQuery;

// The counts are taken as given and not derived from content, so a test can store a length that
// does not match the text.
ThinkingLog thinking(std::string user, std::string content, int64_t toolCalls = 0,
                     int64_t length = 0) {
  ThinkingLog t;
  t.UserID = std::move(user);
  t.Content = std::move(content);
  t.ToolCallCount = toolCalls;
  t.ContentLength = length;
  return t;
}

// Tests call connect themselves instead of having SetUp do it, so that one can change database
// settings before the store opens its sessions.
class StoreThinkingTest : public StoreTest {
 protected:
  void connect() { store_ = readyStore(); }

  // Takes the log by value: defaults, ID and creation time land in the copy, and only the ID comes
  // back, or "" after a failed save.
  std::string saveLog(ThinkingLog t) {
    Status st = run(store_->SaveThinkingLog(Context(), t));
    if (!st) {
      ADD_FAILURE() << "SaveThinkingLog: " << st.error().message();
      return "";
    }
    return t.ID;
  }

  std::shared_ptr<store::Store> store_;
};

// An empty user and empty tool calls get defaults, while other tool call text is kept even when it
// is not JSON. The length 999 for the two-character "hi" shows that the store does not recompute
// counts.
TEST_F(StoreThinkingTest, SaveFillsDefaultsIdAndCreationTimeAndStoresCountsAsGiven) {
  connect();
  struct Case {
    const char* user;
    const char* toolCalls;
    const char* storedUser;
    const char* storedToolCalls;
  };
  const Case cases[] = {
      {"", "", "admin_admin", "[]"},
      {"alice", R"([{"name":"search"}])", "alice", R"([{"name":"search"}])"},
      {"bob", "not json at all", "bob", "not json at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    ThinkingLog t = thinking(c.user, "hi", 7, 999);
    t.ToolCalls = c.toolCalls;
    Status st = run(store_->SaveThinkingLog(Context(), t));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(t.UserID, c.storedUser);
    EXPECT_EQ(t.ToolCalls, c.storedToolCalls);
    EXPECT_TRUE(isCanonicalUuid(t.ID)) << t.ID;
    EXPECT_FALSE(t.CreatedAt.isZero());

    // Reads the row by plain SQL before going through the store, so an error made alike in writing
    // and reading would still show.
    EXPECT_EQ(lines("SELECT user_id, content, tool_calls, tool_call_count, content_length FROM "
                    "thinking_logs WHERE id = '" +
                    t.ID + "'"),
              (Lines{std::string(c.storedUser) + "|hi|" + c.storedToolCalls + "|7|999"}));
    auto got = run(store_->GetThinkingLogByID(Context(), t.ID));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    // The first star opens the expected, the second the optional. Comparing whole records means
    // Save must have put the same ID and creation time into t as a later read returns.
    EXPECT_EQ(**got, t);
  }
}

// Each case breaks one column rule. 2147483648 is one above the largest 32-bit integer and
// -2147483649 one below the smallest. The explicit length 3 keeps the NUL inside the string, which
// would otherwise end at "a".
TEST_F(StoreThinkingTest, SaveOfWhatTheColumnsRefuseFailsUnwrappedAndStoresNothing) {
  connect();
  struct Case {
    const char* name;
    ThinkingLog log;
  };
  const Case cases[] = {
      {"user id of 65 characters", thinking(std::string(65, 'u'), "c")},
      {"tool call count beyond 32 bits", thinking("u", "c", 2147483648LL)},
      {"content length beyond 32 bits", thinking("u", "c", 0, -2147483649LL)},
      {"content holding U+0000", thinking("u", std::string("a\0b", 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and Save writes into its record, so each save works on a copy.
    ThinkingLog t = c.log;
    Status st = run(store_->SaveThinkingLog(Context(), t));
    ASSERT_FALSE(st);
    // The database's own text comes first here, whereas listing and single read put a prefix
    // before it.
    EXPECT_TRUE(st.error().message().starts_with("ERROR: ")) << st.error().message();
    EXPECT_TRUE(t.ID.empty());
    EXPECT_EQ(t.ToolCalls, "[]") << "the defaults stay in the caller's record";
  }
  EXPECT_EQ(value("SELECT count(*) FROM thinking_logs"), "0");
}

TEST_F(StoreThinkingTest, ListingIsNewestFirstWithUserFilterLimitAndOffset) {
  connect();
  // Log i was created i minutes ago; logs 1, 7 and 12 are b's, the rest a's.
  const std::set<int> bs = {1, 7, 12};
  for (int i = 0; i < 25; ++i) {
    ASSERT_FALSE(saveLog(thinking(bs.contains(i) ? "b" : "a", std::to_string(i))).empty());
  }
  // The content doubles as the age: log 7 becomes 7 minutes old. NOW() is fixed within one
  // statement, so the ages differ by exact minutes. This also reverses the order of insertion,
  // where log 24 was the newest, so rows returned as inserted could pass only by sorting.
  sql("UPDATE thinking_logs SET created_at = NOW() - (content || ' minutes')::interval");

  // Half-open: range(5, 10, "") gives "5" to "9".
  auto range = [&](int from, int to, const std::string& user) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
      if (user.empty() || (user == "b") == bs.contains(i)) out.push_back(std::to_string(i));
    }
    return out;
  };
  struct Case {
    const char* user;
    int64_t limit;
    int64_t offset;
    std::vector<std::string> contents;
  };
  // Limits of 0 and -1 both give 20 rows. User a has 25 - 3 = 22 logs, so offset 20 leaves the
  // last two, 23 and 24. Offset 25 passes every row and gives an empty list, not an error.
  const Case cases[] = {
      {"", 0, 0, range(0, 20, "")},  {"", -1, 0, range(0, 20, "")}, {"", 5, 5, range(5, 10, "")},
      {"", 30, 0, range(0, 25, "")}, {"b", 0, 0, {"1", "7", "12"}}, {"b", 2, 1, {"7", "12"}},
      {"a", 3, 0, {"0", "2", "3"}},  {"a", 0, 20, {"23", "24"}},    {"", 10, 25, {}},
      {"nobody", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "user '" << c.user << "' limit " << c.limit << " offset " << c.offset);
    ThinkingQuery q;
    q.UserID = c.user;
    q.Limit = c.limit;
    q.Offset = c.offset;
    auto r = run(store_->QueryThinkingLogs(Context(), q));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> contents;
    for (const ThinkingLog& t : *r) contents.push_back(t.Content);
    EXPECT_EQ(contents, c.contents);
  }
}

TEST_F(StoreThinkingTest, FailuresOfListingAndSingleReadCarryTheirPrefix) {
  connect();
  ThinkingQuery q;
  // The store passes a negative offset on, and the refusal comes from PostgreSQL, as the word
  // OFFSET in the message shows.
  q.Offset = -1;
  auto negative = run(store_->QueryThinkingLogs(Context(), q));
  ASSERT_FALSE(negative);
  // Must be fatal, because the next line dereferences the cause.
  ASSERT_NE(negative.error().cause(), nullptr);
  EXPECT_EQ(negative.error().message(), "查询思考日志失败: " + negative.error().cause()->message());
  EXPECT_NE(negative.error().message().find("OFFSET"), std::string::npos)
      << negative.error().message();

  // A well-formed ID without a row is a success holding an empty optional; the malformed "abc"
  // below is an error.
  auto unknown = run(store_->GetThinkingLogByID(Context(), "5f3e6a0c-0000-4000-8000-000000000000"));
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_FALSE(unknown->has_value());

  auto bad = run(store_->GetThinkingLogByID(Context(), "abc"));
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().message(), "查询思考日志失败: " + bad.error().cause()->message());
  EXPECT_NE(bad.error().message().find("uuid"), std::string::npos) << bad.error().message();

  // A row written by other means with a NULL the record cannot hold.
  std::string id = value(
      "INSERT INTO thinking_logs (content, tool_calls) VALUES ('c', NULL) "
      "RETURNING id");
  // One unreadable row fails the whole listing, with a prefix that differs from that of a refused
  // query. The single read uses the same prefix for both kinds of failure.
  auto listed = run(store_->QueryThinkingLogs(Context(), ThinkingQuery{}));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("扫描思考日志行失败: "))
      << listed.error().message();
  auto one = run(store_->GetThinkingLogByID(Context(), id));
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with("查询思考日志失败: ")) << one.error().message();
}

TEST_F(StoreThinkingTest, StatisticsCoverEveryUsersLogs) {
  connect();
  auto empty = run(store_->GetThinkingStats(Context()));
  ASSERT_TRUE(empty) << empty.error().message();
  // With no rows, the mean is 0.0 and the latest time is empty, instead of a failure on SQL NULL.
  EXPECT_EQ(*empty, (model::ThinkingStats{0, 0, 0.0, ""}));

  saveLog(thinking("a", "x", 2, 1));
  saveLog(thinking("b", "y", 3, 2));
  auto two = run(store_->GetThinkingStats(Context()));
  ASSERT_TRUE(two) << two.error().message();
  // Two users' logs are added up: 2 + 3 = 5 tool calls and a mean length of (1 + 2) / 2 = 1.5.
  EXPECT_EQ(two->TotalLogs, 2);
  EXPECT_EQ(two->TotalToolCalls, 5);
  EXPECT_EQ(two->AvgContentLen, 1.5);
  EXPECT_EQ(two->LatestAt, value("SELECT max(created_at)::text FROM thinking_logs"));
  EXPECT_TRUE(two->LatestAt.ends_with("+00")) << two->LatestAt;

  // The database's exact decimal mean, rounded to the nearest double.
  saveLog(thinking("c", "z", 0, 1));
  auto three = run(store_->GetThinkingStats(Context()));
  ASSERT_TRUE(three) << three.error().message();
  // The lengths are now 1, 2 and 1, so the mean is 4 / 3, which has no finite decimal form. Exact
  // equality holds only if no digits that matter to the double are lost on the way.
  EXPECT_EQ(three->AvgContentLen, 4.0 / 3.0);
}

TEST_F(StoreThinkingTest, InstantsKeepTheOffsetOfTheDatabaseTimeZone) {
  // A database setting applies only to sessions opened afterwards, so this must run before
  // connect().
  sql("ALTER DATABASE " + dbName() + " SET timezone = 'Asia/Shanghai'");
  connect();
  ThinkingLog t = thinking("tz", "in Shanghai", 1, 11);
  ASSERT_TRUE(run(store_->SaveThinkingLog(Context(), t)));
  EXPECT_EQ(t.CreatedAt.offsetSeconds, 8 * 3600);
  EXPECT_TRUE(model::FormatRFC3339(t.CreatedAt).ends_with("+08:00"))
      << model::FormatRFC3339(t.CreatedAt);

  auto got = run(store_->GetThinkingLogByID(Context(), t.ID));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->CreatedAt, t.CreatedAt);
  auto listed = run(store_->QueryThinkingLogs(Context(), ThinkingQuery{}));
  // The size is checked first because the next line indexes element 0.
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].CreatedAt, t.CreatedAt);

  auto stats = run(store_->GetThinkingStats(Context()));
  ASSERT_TRUE(stats) << stats.error().message();
  // PostgreSQL writes a whole-hour offset as "+08", while FormatRFC3339 gives "+08:00".
  EXPECT_TRUE(stats->LatestAt.ends_with("+08")) << stats->LatestAt;
  EXPECT_EQ(stats->LatestAt, value("SELECT max(created_at)::text FROM thinking_logs"));
  // The statistics carry the time as text, so it is parsed back to show that it names the same
  // instant as the saved log.
  auto latest = model::ParseInstant(stats->LatestAt);
  ASSERT_TRUE(latest) << stats->LatestAt;
  EXPECT_EQ(*latest, t.CreatedAt);

  // Memories are reported in the same zone.
  std::string id = save(*store_, memory("tz", "a memory in Shanghai"));
  auto m = run(store_->GetByID(Context(), id));
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->CreatedAt.offsetSeconds, 8 * 3600);
  EXPECT_EQ((*m)->LastAccess.offsetSeconds, 8 * 3600);
}

}  // namespace
}  // namespace quillery::storetest

/*
 * Compares the JSON of memories, thinking logs, statistics and lists with exact text, so field
 * order, escaping and null against empty all count. Values go through Json, which requires the
 * writer to succeed; the failure case therefore drives a writer directly.
 */
#include "model/json_form.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "model/keywords.hpp"

namespace quillery::model {
namespace {

template <class T>
std::string Json(const T& v) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, v);
  // EXPECT, because ASSERT can only be used in a function returning void; on failure the text so
  // far is still returned.
  EXPECT_TRUE(w.ok());
  return out;
}

Instant At(const char* text) {
  const auto t = ParseInstant(text);
  EXPECT_TRUE(t) << text;
  // Text that does not parse is reported above and then yields the zero instant, so the empty
  // result is never dereferenced.
  return t.value_or(Instant{});
}

TEST(MemoryEntryJSON, FieldOrderWithoutEmbeddingAndWithoutAbsentExpiry) {
  MemoryEntry m;
  m.ID = "3f0c7e8a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  m.UserID = "u1";
  m.Content = "喜欢 <b>咖啡</b> & 茶";
  m.Summary = "";
  m.Category = "user_preference";
  m.Priority = -2;
  m.Importance = 7;
  m.Keywords = std::vector<std::string>{"咖啡", "a\"b"};
  m.SessionID = "s1";
  m.Source = "manual";
  // Filled so that its absence from the output shows the field is left out even when it has
  // values.
  m.Embedding = {0.5f, 1.0f};
  m.AccessCount = 3;
  m.CreatedAt = At("2026-12-15 03:21:00.123450+08");
  EXPECT_EQ(
      Json(m),
      R"({"id":"3f0c7e8a-1b2c-4d5e-8f90-a1b2c3d4e5f6","user_id":"u1",)"
      R"("content":"喜欢 \u003cb\u003e咖啡\u003c/b\u003e \u0026 茶","summary":"",)"
      R"("category":"user_preference","priority":-2,"importance":7,)"
      R"("keywords":["咖啡","a\"b"],"session_id":"s1","source":"manual","access_count":3,)"
      R"("last_access":"0001-01-01T00:00:00Z","created_at":"2026-12-15T03:21:00.12345+08:00",)"
      R"("updated_at":"0001-01-01T00:00:00Z"})");

  m.ExpiresAt = At("2027-01-01 00:00:00+00");
  const std::string withExpiry = Json(m);
  EXPECT_TRUE(withExpiry.ends_with(
      R"("updated_at":"0001-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z"})"))
      << withExpiry;
}

// Absent and empty lists differ here, but an empty one that goes through KeywordsJSON and
// ParseKeywords comes back absent and so is written as null. Duplicates are kept.
TEST(MemoryEntryJSON, KeywordsNullEmptyOrArray) {
  const std::vector<std::pair<Keywords, std::string>> cases = {
      {std::nullopt, R"("keywords":null,)"},
      {std::vector<std::string>{}, R"("keywords":[],)"},
      {std::vector<std::string>{"a", "a"}, R"("keywords":["a","a"],)"},
      // What the store reads back for a memory saved with an empty list.
      {ParseKeywords(KeywordsJSON(std::vector<std::string>{})), R"("keywords":null,)"},
  };
  for (const auto& [k, want] : cases) {
    MemoryEntry m;
    m.Keywords = k;
    EXPECT_NE(Json(m).find(want), std::string::npos) << Json(m);
  }
}

TEST(ThinkingLogJSON, ToolCallsIsAStringNotAnEmbeddedArray) {
  ThinkingLog t;
  t.ID = "id1";
  t.UserID = "admin_admin";
  t.Content = "思考";
  // The field already holds JSON text, so its quotes must come out escaped within one string.
  t.ToolCalls = R"([{"name":"search"}])";
  t.ToolCallCount = 1;
  t.ContentLength = 6;
  t.CreatedAt = At("2026-01-02 03:04:05+00");
  EXPECT_EQ(Json(t),
            R"({"id":"id1","user_id":"admin_admin","content":"思考",)"
            R"("tool_calls":"[{\"name\":\"search\"}]","tool_call_count":1,"content_length":6,)"
            R"("created_at":"2026-01-02T03:04:05Z"})");
}

TEST(ThinkingStatsJSON, EmptyTableAndAverages) {
  EXPECT_EQ(Json(ThinkingStats{}),
            R"({"total_logs":0,"total_tool_calls":0,"avg_content_length":0,"latest_at":""})");
  // latest_at is passed on in the database's own form, without the T or the full offset that the
  // other times get. A whole average has no decimal point.
  EXPECT_EQ(Json(ThinkingStats{3, 7, 100, "2026-12-15 03:21:00.12+08"}),
            R"({"total_logs":3,"total_tool_calls":7,"avg_content_length":100,)"
            R"("latest_at":"2026-12-15 03:21:00.12+08"})");
  EXPECT_EQ(Json(ThinkingStats{3, 0, 10.0 / 3, ""}),
            R"({"total_logs":3,"total_tool_calls":0,"avg_content_length":3.3333333333333335,)"
            R"("latest_at":""})");
}

TEST(ThinkingStatsJSON, NonFiniteAverageFailsTheDocument) {
  std::string out;
  json::Writer w(out);
  // JSON has no form for NaN, so the writer must report failure.
  WriteJSON(w, ThinkingStats{1, 0, std::numeric_limits<double>::quiet_NaN(), ""});
  EXPECT_TRUE(w.failed());
}

TEST(RecordListJSON, ArraysOfRecords) {
  EXPECT_EQ(Json(std::vector<MemoryEntry>{}), "[]");
  EXPECT_EQ(Json(std::vector<ThinkingLog>{}), "[]");
  const std::string two = Json(std::vector<ThinkingLog>(2));
  // The expected text is built from single records, so this checks just the brackets and the comma
  // between them.
  EXPECT_EQ(two, "[" + Json(ThinkingLog{}) + "," + Json(ThinkingLog{}) + "]");
}

}  // namespace
}  // namespace quillery::model

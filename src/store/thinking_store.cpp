// Statements on thinking_logs.

#include <fmt/format.h>

#include "model/rules.hpp"
#include "store/owners.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace quillery::store {

namespace asio = boost::asio;

namespace {

// Writes, lists, streams and looks up rows of thinking_logs and sums them up in totals. Each
// operation first asks readyPool for the pool and returns its error before doing anything else.
// The reads that return logs share this column list, and fillThinkingLog turns a row into a record
// by column position. The collected and the streamed listing build their SQL in listingStatement,
// so filter, order and paging stay the same in both.
constexpr std::string_view kSelectThinking =
    "SELECT id, user_id, content, tool_calls, tool_call_count, content_length, created_at FROM "
    "thinking_logs";

// Sets every field of `t` that a row carries, reusing the room of its strings.
void fillThinkingLog(RowReader& r, model::ThinkingLog& t) {
  // The indexes follow the column order of kSelectThinking, so a column added or moved there has
  // to be changed here too.
  r.text(0, t.ID);
  r.text(1, t.UserID);
  r.text(2, t.Content);
  r.text(3, t.ToolCalls);
  t.ToolCallCount = r.int64(4);
  t.ContentLength = r.int64(5);
  t.CreatedAt = r.instant(6);
}

// Gives a fresh record per row for the reads that keep or return it; the streamed listing passes
// fillThinkingLog itself.
model::ThinkingLog readThinkingLog(RowReader& r) {
  model::ThinkingLog t;
  fillThinkingLog(r, t);
  return t;
}

}  // namespace

asio::awaitable<Status> Store::SaveThinkingLog(Context ctx, model::ThinkingLog& log) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  // Defaults go into the caller's log before the insert, so they stay there even when the
  // statement fails.
  model::ApplyThinkingInsertDefaults(log);
  std::string count = intParam(log.ToolCallCount);
  std::string length = intParam(log.ContentLength);
  const pg::Param params[] = {log.UserID, log.Content, log.ToolCalls, count, length};
  auto rows = co_await (*db)->Query(ctx,
                                    "INSERT INTO thinking_logs (user_id, content, tool_calls, "
                                    "tool_call_count, content_length) VALUES ($1, $2, $3, $4, $5) "
                                    "RETURNING id, created_at",
                                    params);
  if (!rows) co_return std::unexpected(rows.error());
  auto inserted = readInserted(*rows);
  if (!inserted) co_return std::unexpected(inserted.error());
  // Reached only once the returned row has been read; the database makes both values.
  log.ID = std::move(inserted->id);
  log.CreatedAt = inserted->createdAt;
  co_return Status{};
}

namespace {

// A listing's statement and its parameter values.
struct Listing {
  std::string sql;
  // In placeholder order: values[0] is bound to $1.
  std::vector<std::string> values;
};

// An empty UserID leaves out the filter and lists the logs of all users. With a user the text ends
// in LIMIT $2 OFFSET $3, without one in LIMIT $1 OFFSET $2.
Listing listingStatement(const model::ThinkingQuery& q) {
  Listing l{std::string(kSelectThinking), {}};
  if (!q.UserID.empty()) {
    l.sql += " WHERE user_id = $1";
    l.values.push_back(q.UserID);
  }
  // Taken before the limit and offset are pushed, so n is the limit's placeholder number; the two
  // pushes below must keep that order.
  size_t n = l.values.size() + 1;
  fmt::format_to(std::back_inserter(l.sql), " ORDER BY created_at DESC LIMIT ${} OFFSET ${}", n,
                 n + 1);
  l.values.push_back(intParam(model::LimitOr(q.Limit, model::kThinkingListLimit)));
  l.values.push_back(intParam(q.Offset));
  return l;
}

}  // namespace

asio::awaitable<Result<std::vector<model::ThinkingLog>>> Store::QueryThinkingLogs(
    Context ctx, model::ThinkingQuery q) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  const Listing l = listingStatement(q);
  std::vector<pg::Param> params(l.values.begin(), l.values.end());
  auto rows = co_await (*db)->Query(ctx, l.sql, params);
  if (!rows) co_return std::unexpected(Error::Wrap("查询思考日志失败: ", rows.error()));
  co_return readRows(*rows, "扫描思考日志行失败: ", readThinkingLog);
}

asio::awaitable<Status> Store::StreamThinkingLogs(Context ctx, model::ThinkingQuery q,
                                                  ThinkingSink sink) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  const Listing l = listingStatement(q);
  std::vector<pg::Param> params(l.values.begin(), l.values.end());
  // Awaited here rather than handed back, so that the pool, the statement, its values and the sink
  // live in this frame until the stream ends.
  co_return co_await streamRows<model::ThinkingLog>(**db, std::move(ctx), l.sql, params,
                                                   "查询思考日志失败: ", "扫描思考日志行失败: ",
                                                   fillThinkingLog, sink);
}

asio::awaitable<Result<std::optional<model::ThinkingLog>>> Store::GetThinkingLogByID(
    Context ctx, std::string id, const model::UserScope* owners) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  std::string sql = fmt::format("{} WHERE id = $1", kSelectThinking);
  // Numbering starts at 2 because $1 is the id; the owner values are appended after it to match.
  const std::vector<std::string> ownerValues = appendOwnerCondition(sql, 2, owners);
  std::vector<pg::Param> params{id};
  params.insert(params.end(), ownerValues.begin(), ownerValues.end());
  auto rows = co_await (*db)->Query(ctx, sql, params);
  if (!rows) co_return std::unexpected(Error::Wrap("查询思考日志失败: ", rows.error()));
  // No matching row is an empty result, not an error.
  if (rows->size() == 0) co_return std::nullopt;
  auto t = readRow(*rows, 0, readThinkingLog);
  if (!t) co_return std::unexpected(Error::Wrap("查询思考日志失败: ", t.error()));
  co_return std::move(*t);
}

asio::awaitable<Result<model::ThinkingStats>> Store::GetThinkingStats(Context ctx) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  // An aggregate without GROUP BY yields one row even for an empty table, where SUM, AVG and MAX
  // are NULL; COALESCE turns them into 0, 0 and an empty string.
  auto rows = co_await (*db)->Query(
      ctx,
      "SELECT COALESCE(COUNT(*), 0), COALESCE(SUM(tool_call_count), 0), "
      "COALESCE(AVG(content_length), 0), COALESCE(MAX(created_at)::TEXT, '') FROM thinking_logs",
      {});
  if (!rows) co_return std::unexpected(Error::Wrap("查询思考日志统计失败: ", rows.error()));
  if (rows->size() != 1) {
    co_return std::unexpected(Error::Wrap("查询思考日志统计失败: ", Error("no row")));
  }
  auto stats = readRow(*rows, 0, [](RowReader& r) {
    model::ThinkingStats s;
    s.TotalLogs = r.int64(0);
    s.TotalToolCalls = r.int64(1);
    s.AvgContentLen = r.float64(2);
    s.LatestAt = r.text(3);
    return s;
  });
  if (!stats) co_return std::unexpected(Error::Wrap("查询思考日志统计失败: ", stats.error()));
  co_return std::move(*stats);
}

}  // namespace quillery::store

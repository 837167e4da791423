// A user's data as a whole: export, import and erasure.

#include <fmt/format.h>

#include "store/rows.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace quillery::store {

namespace asio = boost::asio;

namespace {

// Rows per page of an export. A page is one statement: short enough for the statement timeout
// however slowly its client reads, large enough that a page costs the database little more than
// its rows.
constexpr int kExportPage = 1000;

// Rows and parameter bytes per insert of an import.
constexpr size_t kImportRows = 1000;
constexpr size_t kImportBytes = 4 * 1024 * 1024;

std::string columnList(const model::ExportTable& t, std::string_view prefix = {}) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c.name;
  }
  return out;
}

size_t columnIndex(const model::ExportTable& t, std::string_view name) {
  size_t i = 0;
  while (t.columns[i].name != name) ++i;
  return i;
}

// The statements of one table's pages: the rows with a creation time in (created_at, id) order,
// then those without one (which no statement of the service writes, but a table may hold) by id.
// The index on (user_id, created_at, id) takes each page from where the last one ended.
struct ExportPages {
  std::string firstDated, nextDated, firstUndated, nextUndated;
};

ExportPages exportPages(const model::ExportTable& t) {
  const std::string select =
      fmt::format("SELECT {} FROM {} WHERE user_id = $1", columnList(t), t.table);
  return {
      fmt::format("{} AND created_at IS NOT NULL ORDER BY created_at, id LIMIT {}", select,
                  kExportPage),
      fmt::format("{} AND (created_at, id) > ($2::timestamptz, $3::uuid) ORDER BY created_at, id "
                  "LIMIT {}",
                  select, kExportPage),
      fmt::format("{} AND created_at IS NULL ORDER BY id LIMIT {}", select, kExportPage),
      fmt::format("{} AND created_at IS NULL AND id > $2::uuid ORDER BY id LIMIT {}", select,
                  kExportPage),
  };
}

std::string_view castOf(model::ColumnKind k) {
  switch (k) {
    case model::ColumnKind::Uuid:
      return "::uuid";
    case model::ColumnKind::Int:
      return "::int";
    case model::ColumnKind::Instant:
      return "::timestamptz";
    case model::ColumnKind::Vector:
      return "::vector";
    case model::ColumnKind::Text:
      break;
  }
  return "";
}

// One multi-row insert: each column's values as one text array parameter, unnested together and
// cast to the column's type, an id already taken skipped.
std::string importStatement(const model::ExportTable& t) {
  std::string arrays;
  std::string casts;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) {
      arrays += ", ";
      casts += ", ";
    }
    arrays += fmt::format("${}::text[]", i + 1);
    casts += fmt::format("{}{}", t.columns[i].name, castOf(t.columns[i].kind));
  }
  return fmt::format(
      "INSERT INTO {0} ({1}) SELECT {2} FROM unnest({3}) AS r({1}) ON CONFLICT (id) DO NOTHING",
      t.table, columnList(t), casts, arrays);
}

// The array literal element of a value: quoted, with '"' and '\' escaped; NULL unquoted.
void appendElement(std::string& array, const std::optional<std::string>& v) {
  array.push_back(array.size() == 1 ? ' ' : ',');
  if (!v) {
    array += "NULL";
    return;
  }
  array.push_back('"');
  for (char c : *v) {
    if (c == '"' || c == '\\') array.push_back('\\');
    array.push_back(c);
  }
  array.push_back('"');
}

// The rows of one table gathered for its next insert.
struct ImportBatch {
  explicit ImportBatch(const model::ExportTable& t) : table(t), sql(importStatement(t)) { reset(); }

  void reset() {
    arrays.assign(table.columns.size(), std::string("{"));
    rows = 0;
    bytes = 0;
  }
  void add(const model::ImportRow& row) {
    for (size_t i = 0; i < arrays.size(); ++i) {
      appendElement(arrays[i], row.values[i]);
      if (row.values[i]) bytes += row.values[i]->size();
    }
    ++rows;
  }
  bool full() const { return rows >= kImportRows || bytes >= kImportBytes; }

  const model::ExportTable& table;
  std::string sql;
  std::vector<std::string> arrays;
  size_t rows = 0;
  size_t bytes = 0;
};

}  // namespace

asio::awaitable<Status> Store::ExportUser(Context ctx, std::string userID, LineSink sink) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  for (const model::ExportTable* t : {&model::MemoryExport(), &model::ThinkingExport()}) {
    static const ExportPages memoryPages = exportPages(model::MemoryExport());
    static const ExportPages thinkingPages = exportPages(model::ThinkingExport());
    const ExportPages& pages = t == &model::MemoryExport() ? memoryPages : thinkingPages;
    const size_t idCol = columnIndex(*t, "id");
    const size_t createdCol = columnIndex(*t, "created_at");

    for (bool dated : {true, false}) {
      std::string lastCreated;
      std::string lastID;
      bool first = true;
      for (;;) {
        int rows = 0;
        std::string line;
        std::vector<std::optional<std::string_view>> values(t->columns.size());
        std::optional<Error> own;  // the sink's failure, which is not the statement's
        pg::RowSink take = [&](const pg::Rows& row) -> asio::awaitable<Status> {
          for (int c = 0; c < row.columns(); ++c) {
            if (row.isNull(0, c)) {
              values[c].reset();
            } else {
              values[c] = row.text(0, c);
            }
          }
          lastID = row.text(0, static_cast<int>(idCol));
          if (dated) lastCreated = row.text(0, static_cast<int>(createdCol));
          ++rows;
          line.clear();
          model::AppendExportLine(line, *t, values);
          Status taken = co_await sink(line);
          if (!taken) own = taken.error();
          co_return taken;
        };
        std::vector<pg::Param> params{userID};
        std::string_view sql;
        if (dated) {
          sql = first ? pages.firstDated : pages.nextDated;
          if (!first) {
            params.emplace_back(lastCreated);
            params.emplace_back(lastID);
          }
        } else {
          sql = first ? pages.firstUndated : pages.nextUndated;
          if (!first) params.emplace_back(lastID);
        }
        Status done = co_await (*db)->Stream(ctx, sql, params, std::move(take));
        if (!done) {
          if (own) co_return std::unexpected(*own);
          co_return std::unexpected(Error::Wrap("导出用户数据失败: ", done.error()));
        }
        first = false;
        if (rows < kExportPage) break;
      }
    }
  }
  co_return Status{};
}

asio::awaitable<Result<Store::ImportCounts>> Store::ImportUser(Context ctx, std::string userID,
                                                               ImportSource next) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  const std::string lock = statements::userLockStatement(userID);
  auto begun = co_await (*db)->Begin(ctx, lock);
  if (!begun) co_return std::unexpected(Error::Wrap("导入用户数据失败: ", begun.error()));
  pg::Transaction tx = std::move(*begun);

  ImportCounts counts;
  ImportBatch memories(model::MemoryExport());
  ImportBatch thinking(model::ThinkingExport());
  // Named for the awaits below (a temporary inside co_await is destroyed twice by g++ 12).
  auto flush = [&](ImportBatch& b) -> asio::awaitable<Status> {
    if (b.rows == 0) co_return Status{};
    std::vector<pg::Param> params;
    for (std::string& a : b.arrays) {
      a.push_back('}');
      params.emplace_back(a);
    }
    auto inserted = co_await tx.Query(ctx, b.sql, params);
    if (!inserted) co_return std::unexpected(inserted.error());
    counts.stored += inserted->affected();
    counts.skipped += static_cast<int64_t>(b.rows) - inserted->affected();
    b.reset();
    co_return Status{};
  };

  for (;;) {
    std::optional<model::ImportRow> row = next();
    if (!row) break;
    ImportBatch& b = row->table == &model::MemoryExport() ? memories : thinking;
    b.add(*row);
    if (b.full()) {
      Status st = co_await flush(b);
      if (!st) co_return std::unexpected(Error::Wrap("导入用户数据失败: ", st.error()));
    }
  }
  for (ImportBatch* b : {&memories, &thinking}) {
    Status st = co_await flush(*b);
    if (!st) co_return std::unexpected(Error::Wrap("导入用户数据失败: ", st.error()));
  }
  Status committed = co_await tx.Commit(ctx);
  if (!committed) co_return std::unexpected(Error::Wrap("导入用户数据失败: ", committed.error()));
  co_return counts;
}

asio::awaitable<Result<Store::ForgetCounts>> Store::ForgetUser(Context ctx, std::string userID) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  // Holding the user's intake lock: an intake in progress commits before the deletes see the
  // table, so that a memory it acknowledged is among what they delete; one that comes later
  // waits until this has committed. That is as far as the lock goes: it is released at the
  // commit, before the commit's answer is back here, so an intake that waited for it (at any
  // instance) can be acknowledged before this returns. The service closes that gap within one
  // instance.
  const std::string lock = statements::userLockStatement(userID);
  auto begun = co_await (*db)->Begin(ctx, lock);
  if (!begun) co_return std::unexpected(Error::Wrap("删除用户数据失败: ", begun.error()));
  pg::Transaction tx = std::move(*begun);

  const pg::Param params[] = {userID};
  ForgetCounts counts;
  auto memories = co_await tx.Query(ctx, "DELETE FROM memory_entries WHERE user_id = $1", params);
  if (!memories) co_return std::unexpected(Error::Wrap("删除用户数据失败: ", memories.error()));
  counts.memories = memories->affected();
  auto logs = co_await tx.Query(ctx, "DELETE FROM thinking_logs WHERE user_id = $1", params);
  if (!logs) co_return std::unexpected(Error::Wrap("删除用户数据失败: ", logs.error()));
  counts.thinkingLogs = logs->affected();
  Status committed = co_await tx.Commit(ctx);
  if (!committed) co_return std::unexpected(Error::Wrap("删除用户数据失败: ", committed.error()));
  co_return counts;
}

}  // namespace quillery::store

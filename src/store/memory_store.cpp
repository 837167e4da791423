// Statements on memory_entries.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "model/keywords.hpp"
#include "model/rules.hpp"
#include "platform/compute/offload.hpp"
#include "platform/text/utf8.hpp"
#include "store/owners.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace quillery::store {

namespace asio = boost::asio;

namespace {

// The columns readMemory reads, in its order.
constexpr std::string_view kMemoryColumns =
    "id, user_id, content, summary, category, priority, importance, keywords, session_id, source, "
    "access_count, last_access, created_at, updated_at, expires_at";

// Users remembered to have more memories than recall's text search walks through before it asks
// the indexes (StoreOptions::headRows, Store::longHistories_).
constexpr size_t kLongHistoriesKept = 4096;

// Whether the pairs index can find the rows a keyword may match: one or two characters (which have
// no trigram), none of them a wildcard or LIKE's escape, which would make the match more than a
// plain containment.
bool pairSearchable(std::string_view keyword) {
  if (keyword.find_first_of("%_\\") != std::string_view::npos) return false;
  const size_t chars = text::CodePointCount(keyword);
  return chars == 1 || chars == 2;
}

// Whether every character of a search pattern is one that has no case: ASCII other than letters
// and '_', and the CJK ranges (ideographs, radicals, kana, bopomofo, their punctuation, the
// full-width forms other than Latin letters). Lower-casing never maps a cased character onto one of
// these, so for such a pattern LIKE finds exactly what ILIKE finds, without lower-casing every text
// it reads (about five times the work for Chinese text). '_' stays with ILIKE because a
// lower-casing that changes a text's length in characters would change what it matches. Anything
// else, an invalid byte included, keeps ILIKE.
bool withoutCase(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size();) {
    const text::Decoded d = text::DecodeAt(pattern, i);
    const char32_t c = d.cp;
    const bool caseless =
        (c < 0x80 && c != '_' && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) ||
        (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x31FF) ||
        (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF01 && c <= 0xFF20) ||
        (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
    if (!caseless) return false;
    i += d.len;
  }
  return true;
}

// Update's rewrite of the editable columns; the conditional form appends to its WHERE clause.
constexpr std::string_view kUpdate =
    "UPDATE memory_entries SET content = $1, summary = $2, category = $3, priority = $4, "
    "importance = $5, keywords = $6, source = $7, updated_at = NOW() WHERE id = $8";

// What a failure to read a memory row is wrapped in, wherever the row was read.
constexpr std::string_view kScanPrefix = "扫描记忆行失败: ";

// Read in binary where the connection allows it (pg::QueryOptions::binary): for these wide rows
// the server's text output of uuids, integers and timestamps, and parsing the timestamps here,
// are a good part of the cost of a read. fillMemory takes either form, and sets every field of `m`
// that a row carries, reusing the room of its strings: the content and keywords (fillCompared,
// all that intake compares), then the rest (fillRest).
void fillCompared(RowReader& r, model::MemoryEntry& m) {
  r.text(2, m.Content);
  m.Keywords = model::ParseKeywords(r.textView(7));
}

void fillRest(RowReader& r, model::MemoryEntry& m) {
  r.text(0, m.ID);
  r.text(1, m.UserID);
  r.text(3, m.Summary);
  r.text(4, m.Category);
  m.Priority = r.int64(5);
  m.Importance = r.int64(6);
  r.text(8, m.SessionID);
  r.text(9, m.Source);
  m.AccessCount = r.int64(10);
  m.LastAccess = r.instant(11);
  m.CreatedAt = r.instant(12);
  m.UpdatedAt = r.instant(13);
  m.ExpiresAt = r.optionalInstant(14);
}

void fillMemory(RowReader& r, model::MemoryEntry& m) {
  fillCompared(r, m);
  fillRest(r, m);
}

model::MemoryEntry readCompared(RowReader& r) {
  model::MemoryEntry m;
  fillCompared(r, m);
  return m;
}

model::MemoryEntry readMemory(RowReader& r) {
  model::MemoryEntry m;
  fillMemory(r, m);
  return m;
}

// A row of the walk through a user's first memories: the memory, its place in the listing (from
// 1) and whether it matched.
struct HeadRow {
  model::MemoryEntry memory;
  int64_t pos = 0;
  bool hit = false;
};

HeadRow readHeadRow(RowReader& r) {
  HeadRow h;
  h.pos = r.int64(15);
  h.hit = r.int64(16) != 0;
  // The row at the walk's end comes matched or not; unmatched, it is not the search's to read.
  if (h.hit) h.memory = readMemory(r);
  return h;
}

// Every row or none: one unreadable row fails the whole listing.
Result<std::vector<model::MemoryEntry>> scanMemoryRows(const pg::Rows& rows) {
  return readRows(rows, kScanPrefix, readMemory);
}

// Reading a row costs in proportion to its texts and most of all to its keyword list, which
// clients choose: rows of more than this many bytes of them in all (about a millisecond's
// reading) are read on the worker.
constexpr size_t kInlineRowBytes = 256 * 1024;

// As readRows with the scan's prefix, for rows that start with readMemory's columns; on the worker
// when they are large. Fails with errCancelled() when the caller left before they were read there.
template <class Read>
asio::awaitable<Result<std::vector<std::invoke_result_t<Read&, RowReader&>>>> readRowsAside(
    Context ctx, pg::Rows rows, Read read) {
  size_t bytes = 0;
  for (int i = 0; i < rows.size(); ++i) {
    bytes += rows.value(i, 2).size() + rows.value(i, 3).size() + rows.value(i, 7).size();
  }
  if (bytes <= kInlineRowBytes) co_return readRows(rows, kScanPrefix, read);
  // Named and moved in (g++ 12 destroys a closure passed as a temporary twice). The rows are let
  // go of there too.
  auto job = [rows = std::move(rows), read](const compute::StopCheck&) mutable {
    auto records = readRows(rows, kScanPrefix, read);
    rows = pg::Rows();
    return records;
  };
  auto records = co_await compute::Offload(std::move(ctx), std::move(job));
  if (!records) co_return std::unexpected(pg::errCancelled());
  co_return std::move(*records);
}

// Which stored state of a row a conditional write expects: the update time as read, exact to the
// microsecond (every write of a memory sets it).
std::string updatedAtParam(const model::MemoryEntry& entry) {
  return model::FormatRFC3339(entry.UpdatedAt);
}

// A listing's statement and its parameter values.
struct Listing {
  std::string sql;
  std::vector<std::string> values;
};

Listing listingStatement(const model::MemoryQuery& q) {
  Listing l{fmt::format("SELECT {} FROM memory_entries", kMemoryColumns), {q.UserID}};
  l.sql += " WHERE user_id = $1";
  auto placeholder = [&](std::string_view clause, std::string value) {
    l.values.push_back(std::move(value));
    fmt::format_to(std::back_inserter(l.sql), "{}${}", clause, l.values.size());
  };
  if (!q.Category.empty()) placeholder(" AND category = ", q.Category);
  if (q.Priority >= 0) placeholder(" AND priority >= ", intParam(q.Priority));
  if (q.MinImportance > 0) placeholder(" AND importance >= ", intParam(q.MinImportance));
  // The listing order, model::ListedBefore.
  placeholder(" ORDER BY priority DESC, importance DESC, created_at DESC LIMIT ",
              intParam(model::LimitOr(q.Limit, model::kQueryLimit)));
  placeholder(" OFFSET ", intParam(q.Offset));
  return l;
}

}  // namespace

std::string joinFloats(const std::vector<float>& vec) {
  std::string out;
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{:.6f}", static_cast<double>(vec[i]));
  }
  return out;
}

asio::awaitable<Result<pg::Rows>> Runner::Query(Context ctx, std::string_view sql,
                                                std::span<const pg::Param> params, bool binary) {
  if (tx_ != nullptr && commit_) {
    co_return co_await tx_->QueryAndCommit(std::move(ctx), sql, params, binary);
  }
  if (tx_ != nullptr) co_return co_await tx_->Query(std::move(ctx), sql, params, binary);
  pg::QueryOptions how{.binary = binary};
  co_return co_await pool_->Query(std::move(ctx), sql, params, std::move(how));
}

namespace statements {

asio::awaitable<Status> insertMemory(Runner db, Context ctx, model::MemoryEntry& entry) {
  model::ApplyInsertDefaults(entry);

  std::optional<std::string> embedding;
  if (!entry.Embedding.empty()) embedding = "[" + joinFloats(entry.Embedding) + "]";
  std::string keywords = model::KeywordsJSON(entry);
  std::string priority = intParam(entry.Priority);
  std::string importance = intParam(entry.Importance);
  std::optional<std::string> expires;
  if (entry.ExpiresAt) expires = model::FormatRFC3339(*entry.ExpiresAt);

  const pg::Param params[] = {
      entry.UserID, entry.Content,        entry.Summary,     entry.Category,
      priority,     importance,           keywords,          entry.SessionID,
      entry.Source, pg::Param(embedding), pg::Param(expires)};
  auto rows = co_await db.Query(
      ctx,
      "INSERT INTO memory_entries (user_id, content, summary, category, priority, importance, "
      "keywords, session_id, source, embedding, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, "
      "$8, "
      "$9, $10, $11) RETURNING id, created_at",
      params);
  if (!rows) co_return std::unexpected(rows.error());
  auto inserted = readInserted(*rows);
  if (!inserted) co_return std::unexpected(inserted.error());
  entry.ID = std::move(inserted->id);
  entry.CreatedAt = inserted->createdAt;
  co_return Status{};
}

asio::awaitable<Result<std::vector<model::MemoryEntry>>> queryMemories(Runner db, Context ctx,
                                                                       model::MemoryQuery q) {
  auto rows = co_await queryMemoryRows(db, ctx, std::move(q));
  if (!rows) co_return std::unexpected(rows.error());
  co_return co_await readRowsAside(std::move(ctx), std::move(*rows), readMemory);
}

asio::awaitable<Result<pg::Rows>> queryMemoryRows(Runner db, Context ctx, model::MemoryQuery q) {
  const Listing l = listingStatement(q);
  std::vector<pg::Param> params(l.values.begin(), l.values.end());
  auto rows = co_await db.Query(ctx, l.sql, params, true);
  if (!rows) co_return std::unexpected(Error::Wrap("查询记忆失败: ", rows.error()));
  co_return std::move(*rows);
}

Result<std::vector<model::MemoryEntry>> scanMemories(const pg::Rows& rows) {
  return scanMemoryRows(rows);
}

asio::awaitable<Result<std::optional<model::Instant>>> updateIfUnchanged(
    Runner db, Context ctx, const model::MemoryEntry& entry) {
  std::string keywords = model::KeywordsJSON(entry);
  std::string priority = intParam(entry.Priority);
  std::string importance = intParam(entry.Importance);
  std::string listedAt = updatedAtParam(entry);
  const pg::Param params[] = {entry.Content, entry.Summary, entry.Category, priority, importance,
                              keywords,      entry.Source,  entry.ID,       listedAt};
  const std::string sql = fmt::format("{} AND updated_at = $9 RETURNING updated_at", kUpdate);
  auto rows = co_await db.Query(ctx, sql, params);
  if (!rows) co_return std::unexpected(rows.error());
  if (rows->size() == 0) co_return std::nullopt;
  auto at = readRow(*rows, 0, [](RowReader& r) { return r.instant(0); });
  if (!at) co_return std::unexpected(at.error());
  co_return *at;
}

asio::awaitable<Result<bool>> deleteIfUnchanged(Runner db, Context ctx,
                                                const model::MemoryEntry& entry) {
  std::string listedAt = updatedAtParam(entry);
  const pg::Param params[] = {entry.ID, listedAt};
  auto r = co_await db.Query(ctx, "DELETE FROM memory_entries WHERE id = $1 AND updated_at = $2",
                             params);
  if (!r) co_return std::unexpected(r.error());
  co_return r->affected() > 0;
}

}  // namespace statements

asio::awaitable<Status> Store::Save(Context ctx, model::MemoryEntry& entry) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  Runner on(**db);
  co_return co_await statements::insertMemory(on, std::move(ctx), entry);
}

asio::awaitable<Result<std::optional<model::MemoryEntry>>> Store::GetByID(
    Context ctx, std::string id, const model::UserScope* owners) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  // The read is the hot path: the owners are checked on the row read, not by a condition in the
  // statement, so a scoped key costs the database nothing more than no key does.
  static const std::string sql =
      fmt::format("SELECT {} FROM memory_entries WHERE id = $1", kMemoryColumns);
  const pg::Param params[] = {id};
  pg::QueryOptions how{.binary = true};
  auto rows = co_await (*db)->Query(ctx, sql, params, std::move(how));
  if (!rows) co_return std::unexpected(Error::Wrap("查询记忆失败: ", rows.error()));
  if (rows->size() == 0) co_return std::nullopt;
  auto m = readRow(*rows, 0, readMemory);
  if (!m) co_return std::unexpected(Error::Wrap("查询记忆失败: ", m.error()));
  if (owners != nullptr && !owners->everyone && !owners->Allows(m->UserID)) co_return std::nullopt;

  // Counting the access is nobody's wait: it outlives the request and ignores its cancellation.
  // Only a record of the caller's users gets here.
  countAccess(m->ID);
  co_return std::move(*m);
}

namespace {

// Most memories one statement counts, and most kept waiting for one: beyond that (the database
// has been stalling the count's statement for a long time under a flood of reads) an access goes
// uncounted rather than holding memory without bound.
constexpr size_t kAccessBatch = 1000;
constexpr size_t kAccessPending = 100000;

}  // namespace

void Store::countAccess(std::string id) {
  if (auto it = pendingAccess_.find(id); it != pendingAccess_.end()) {
    if (it->second < std::numeric_limits<int32_t>::max()) ++it->second;
  } else if (pendingAccess_.size() < kAccessPending) {
    pendingAccess_.emplace(std::move(id), 1);
  }
  if (writingAccess_) return;
  writingAccess_ = true;
  asio::co_spawn(ex_, shared_from_this()->writeAccessCounts(), asio::detached);
}

// One statement at a time counts every access that came in while the last one ran. A read alone
// is counted at once, as before; under a flood of reads one statement (one commit) counts many,
// where a statement per read made the count cost the database more than the read itself.
asio::awaitable<void> Store::writeAccessCounts() {
  auto self = shared_from_this();
  struct Done {
    bool& writing;
    ~Done() { writing = false; }
  } done{writingAccess_};
  while (!pendingAccess_.empty()) {
    std::string ids = "{";
    std::string counts = "{";
    size_t taken = 0;
    auto it = pendingAccess_.begin();
    for (; it != pendingAccess_.end() && taken < kAccessBatch; ++it, ++taken) {
      if (taken > 0) {
        ids += ',';
        counts += ',';
      }
      ids += it->first;
      fmt::format_to(std::back_inserter(counts), "{}", it->second);
    }
    pendingAccess_.erase(pendingAccess_.begin(), it);
    ids += '}';
    counts += '}';

    auto db = co_await readyPool();
    if (!db) continue;  // no database: these go uncounted, as a failed statement's do
    const pg::Param params[] = {ids, counts};
    (void)co_await (*db)->Query(
        Context::Background(),
        "UPDATE memory_entries AS m SET access_count = m.access_count + a.n, last_access = NOW() "
        "FROM unnest($1::uuid[], $2::int[]) AS a(id, n) WHERE m.id = a.id",
        params);
  }
}

asio::awaitable<Result<std::vector<model::MemoryEntry>>> Store::Query(Context ctx,
                                                                      model::MemoryQuery q) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  Runner on(**db);
  co_return co_await statements::queryMemories(on, std::move(ctx), std::move(q));
}

asio::awaitable<Status> Store::StreamQuery(Context ctx, model::MemoryQuery q, MemorySink sink) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  const Listing l = listingStatement(q);
  std::vector<pg::Param> params(l.values.begin(), l.values.end());
  co_return co_await streamRows<model::MemoryEntry>(
      **db, std::move(ctx), l.sql, params, "查询记忆失败: ", kScanPrefix, fillMemory, sink, true);
}

asio::awaitable<Result<std::vector<model::MemoryEntry>>> Store::SearchByKeyword(Context ctx,
                                                                                std::string userID,
                                                                                std::string keyword,
                                                                                int64_t limit) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  std::shared_ptr<void> place;
  if (options_.longPatternSearches > 0 && text::CodePointCount(keyword) > options_.longPattern) {
    place = co_await costlyTurns_.takeWithin(ctx, options_.longSearchWait);
    if (!place && ctx.cancelled()) co_return std::unexpected(pg::errCancelled());
    if (!place) co_return std::unexpected(Error(ErrorKind::Busy, "服务器繁忙，请稍后重试"));
  }

  // The keyword is not escaped: '%' and '_' in it act as wildcards.
  const std::string pattern = "%" + keyword + "%";
  const int64_t wanted = model::LimitOr(limit, model::kSearchLimit);
  const std::string limitText = intParam(wanted);
  const std::string_view like = withoutCase(keyword) ? "LIKE" : "ILIKE";

  // A pattern of one or two characters is looked up in the pairs index once the walk below falls
  // short, over any history: a common one is found by the walk, a rare one through the index.
  const bool byPairs = pairsIndexed_ && pairSearchable(keyword);
  if (options_.textSearchIndexes && (byPairs || !longHistories_.contains(userID))) {
    // First a walk through the user's first headRows memories in the listing order, by the
    // listing index and with a plan kept for every pattern: a word people often search for has
    // its matches there, and then they are the search's answer (ties aside, which the ORDER BY
    // leaves open). The row at place headRows comes along, matched or not, when the walk got
    // that far without finding enough.
    const int64_t headRows = std::max<int64_t>(options_.headRows, 1);
    const std::string headRowsText = intParam(headRows);
    const pg::Param headParams[] = {userID, pattern, limitText, headRowsText};
    const std::string headSql = fmt::format(
        "SELECT {0}, pos, hit FROM (SELECT {0}, row_number() OVER (ORDER BY priority DESC, "
        "importance DESC, created_at DESC) AS pos, COALESCE(content {1} $2 OR summary {1} $2 OR "
        "keywords {1} $2, false)::int AS hit FROM memory_entries WHERE user_id = $1 ORDER BY "
        "priority DESC, importance DESC, created_at DESC LIMIT $4) AS head WHERE hit = 1 OR "
        "pos = $4 ORDER BY priority DESC, importance DESC LIMIT $3",
        kMemoryColumns, like);
    pg::QueryOptions headHow{.hold = place, .binary = true};
    auto head = co_await (*db)->Query(ctx, headSql, headParams, std::move(headHow));
    if (!head) co_return std::unexpected(Error::Wrap("关键词搜索失败: ", head.error()));
    auto found = co_await readRowsAside(ctx, std::move(*head), readHeadRow);
    if (!found) co_return std::unexpected(found.error());
    std::vector<model::MemoryEntry> hits;
    bool cutShort = false;  // more memories than the walk may read
    for (HeadRow& r : *found) {
      cutShort = cutShort || r.pos == headRows;
      if (r.hit) hits.push_back(std::move(r.memory));
    }
    if (cutShort) {
      if (longHistories_.size() >= kLongHistoriesKept) longHistories_.clear();
      longHistories_.insert(userID);
    }
    // Otherwise the search below finds the pattern's matches, wherever they are.
    if (static_cast<int64_t>(hits.size()) >= wanted || !cutShort) co_return hits;
  }

  std::vector<pg::Param> params{userID, pattern, limitText};
  // Named and moved in: GCC 12 destroys a temporary passed to an awaited coroutine twice, which
  // would let go of the place while the statement still runs.
  pg::QueryOptions how{.hold = std::move(place), .binary = true};
  std::string sql;
  if (byPairs) {
    // The rows whose keys hold every character and pair of the pattern, matched as the plain
    // search matches: the same rows in the same order. One plan for every pattern (the index
    // alone can tell its condition cheaply), so nothing is planned per search.
    params.emplace_back(keyword);
    sql = fmt::format(
        "SELECT {0} FROM memory_entries WHERE user_id = $1 AND {1} @> quillery_text_pairs($1, "
        "lower($4)) AND (content {2} $2 OR summary {2} $2 OR keywords {2} $2) ORDER BY priority "
        "DESC, importance DESC LIMIT $3",
        kMemoryColumns, kRowTextPairs, like);
  } else {
    sql = fmt::format(
        "SELECT {0} FROM memory_entries WHERE user_id = $1 AND (content {1} $2 OR summary {1} $2 "
        "OR keywords {1} $2) ORDER BY priority DESC, importance DESC LIMIT $3",
        kMemoryColumns, like);
    // With the trigram indexes, planned for each pattern: a rare word is found through them, a
    // common one, or one the indexes cannot serve (two characters with a wildcard), by walking
    // the listing index; a plan kept for every pattern would take one of the two ways for all.
    how.planEachTime = options_.textSearchIndexes;
  }
  auto rows = co_await (*db)->Query(ctx, sql, params, std::move(how));
  if (!rows) co_return std::unexpected(Error::Wrap("关键词搜索失败: ", rows.error()));
  co_return co_await readRowsAside(std::move(ctx), std::move(*rows), readMemory);
}

asio::awaitable<Status> Store::Update(Context ctx, const model::MemoryEntry& entry,
                                      const model::UserScope* owners) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  std::string keywords = model::KeywordsJSON(entry);
  std::string priority = intParam(entry.Priority);
  std::string importance = intParam(entry.Importance);
  std::string sql(kUpdate);
  const std::vector<std::string> ownerValues = appendOwnerCondition(sql, 9, owners);
  std::vector<pg::Param> params{entry.Content, entry.Summary, entry.Category, priority,
                                importance,    keywords,      entry.Source,   entry.ID};
  params.insert(params.end(), ownerValues.begin(), ownerValues.end());
  auto r = co_await (*db)->Query(ctx, sql, params);
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}

asio::awaitable<Status> Store::Delete(Context ctx, std::string id, const model::UserScope* owners) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  std::string sql = "DELETE FROM memory_entries WHERE id = $1";
  const std::vector<std::string> ownerValues = appendOwnerCondition(sql, 2, owners);
  std::vector<pg::Param> params{id};
  params.insert(params.end(), ownerValues.begin(), ownerValues.end());
  auto r = co_await (*db)->Query(ctx, sql, params);
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}

asio::awaitable<Result<std::map<std::string, int64_t>>> Store::GetCategories(Context ctx,
                                                                             std::string userID) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  const pg::Param params[] = {userID};
  auto rows =
      co_await (*db)->Query(ctx,
                            "SELECT category, COUNT(*) FROM memory_entries WHERE user_id = $1 "
                            "GROUP BY category ORDER BY category",
                            params);
  if (!rows) co_return std::unexpected(Error::Wrap("查询分类统计失败: ", rows.error()));
  auto counts = readRows(*rows, "扫描分类统计失败: ", [](RowReader& r) {
    std::string category = r.text(0);
    return std::pair(std::move(category), r.int64(1));
  });
  if (!counts) co_return std::unexpected(counts.error());
  std::map<std::string, int64_t> out;
  for (auto& [category, count] : *counts) out[std::move(category)] = count;
  co_return out;
}

// ---- Intake's unit of work.

namespace {

// The space of intake's locks: the first key of the two-key pg_advisory_xact_lock, so that they
// meet no lock of another program on the database that uses the one-key form or another space.
constexpr int32_t kIntakeLockSpace = 0x51494e54;

// The second key: the user id hashed (FNV-1a, 32 bits). Users that share a key only wait for each
// other now and then.
int32_t userLockKey(std::string_view userID) {
  uint32_t h = 2166136261u;
  for (unsigned char c : userID) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int32_t>(h);
}

}  // namespace

std::string statements::userLockStatement(std::string_view userID) {
  // The keys are numbers made here: nothing of the caller's text enters the statement.
  return fmt::format("SELECT pg_advisory_xact_lock({}, {})", kIntakeLockSpace, userLockKey(userID));
}

pg::Opening statements::userLockOpening(std::string_view userID) {
  return pg::Opening{"SELECT pg_advisory_xact_lock($1, $2)",
                     {std::to_string(kIntakeLockSpace), std::to_string(userLockKey(userID))}};
}

asio::awaitable<Result<IntakeScope>> Store::BeginIntake(std::string userID) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  IntakeScope scope(*db);
  scope.userID_ = std::move(userID);
  scope.locked_ = options_.intakeLock;
  co_return std::move(scope);
}

IntakeScope::IntakeScope(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
IntakeScope::IntakeScope(IntakeScope&&) noexcept = default;
IntakeScope& IntakeScope::operator=(IntakeScope&&) noexcept = default;
IntakeScope::~IntakeScope() = default;

Runner IntakeScope::runner(bool last) {
  if (!locked_) return Runner(*db_);
  // A unit whose write landed (or found its memory changed) begins anew for its next search.
  if (!tx_ || !tx_->active()) tx_.emplace(db_->BeginLazily(statements::userLockOpening(userID_)));
  return Runner(*tx_, last);
}

void IntakeScope::noteOutcome(bool ok) {
  // A failed statement ends the transaction (the server aborted it); a failure that leaves it
  // open (a row that could not be read) does not.
  if (ok || !tx_ || tx_->active()) return;
  failed_ = true;
  beginFailure_ = tx_->beginFailure();
}

bool IntakeScope::usable() const {
  return !failed_;
}

const Error* IntakeScope::beginFailure() const {
  return beginFailure_ ? &*beginFailure_ : nullptr;
}

asio::awaitable<Result<IntakeCandidates>> IntakeScope::Candidates(Context ctx) {
  // Named, not temporaries in the awaited call (g++ 12 would destroy them twice).
  Runner db = runner(false);
  model::MemoryQuery q = model::UserListing(userID_, model::kDuplicateWindow);
  auto rows = co_await statements::queryMemoryRows(db, ctx, std::move(q));
  noteOutcome(rows.has_value());
  if (!rows) co_return std::unexpected(rows.error());
  IntakeCandidates out;
  out.rows_ = *rows;
  auto compared = co_await readRowsAside(std::move(ctx), std::move(*rows), readCompared);
  if (!compared) co_return std::unexpected(compared.error());
  out.compared_ = std::move(*compared);
  co_return out;
}

Result<model::MemoryEntry> IntakeCandidates::take(size_t i) {
  model::MemoryEntry m = std::move(compared_.at(i));
  RowReader r(rows_, static_cast<int>(i));
  fillRest(r, m);
  if (r.error()) return std::unexpected(Error::Wrap(kScanPrefix, Error(*r.error())));
  return m;
}

asio::awaitable<Status> IntakeScope::Insert(Context ctx, model::MemoryEntry& entry) {
  Runner db = runner(true);
  Status inserted = co_await statements::insertMemory(db, std::move(ctx), entry);
  noteOutcome(inserted.has_value());
  co_return inserted;
}

asio::awaitable<Result<bool>> IntakeScope::Rewrite(Context ctx, const model::MemoryEntry& merged) {
  Runner db = runner(true);
  auto written = co_await statements::updateIfUnchanged(db, std::move(ctx), merged);
  noteOutcome(written.has_value());
  if (!written) co_return std::unexpected(written.error());
  co_return written->has_value();
}

}  // namespace quillery::store

#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "store/statements.hpp"

namespace quillery::store {

namespace asio = boost::asio;

const Error errDBNotReady(ErrorKind::NotReady,
                          "记忆系统未就绪: 数据库连接不可用，正在后台重试连接");

namespace {

// Releases the exclusive lock on every way out of a coroutine scope.
struct WriteGuard {
  sync::AsyncRwLock& mu;
  ~WriteGuard() { mu.unlock(); }
};

constexpr size_t kMigrationShownBytes = 50;

}  // namespace

const std::vector<std::string_view>& migrationQueries() {
  static const std::vector<std::string_view> queries = {
      "CREATE EXTENSION IF NOT EXISTS vector",
      "CREATE TABLE IF NOT EXISTS memory_entries ( id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
      "user_id VARCHAR(64) NOT NULL, content TEXT NOT NULL, summary TEXT DEFAULT '', category "
      "VARCHAR(32) DEFAULT 'knowledge', priority INT DEFAULT 1, importance INT DEFAULT 5, keywords "
      "TEXT DEFAULT '[]', session_id VARCHAR(64) DEFAULT '', source TEXT DEFAULT 'conversation', "
      "embedding vector(1536), access_count INT DEFAULT 0, last_access TIMESTAMPTZ DEFAULT NOW(), "
      "created_at TIMESTAMPTZ DEFAULT NOW(), updated_at TIMESTAMPTZ DEFAULT NOW(), expires_at "
      "TIMESTAMPTZ )",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS importance INT DEFAULT 5",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS summary TEXT DEFAULT ''",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS keywords TEXT DEFAULT '[]'",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS session_id VARCHAR(64) DEFAULT ''",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS source TEXT DEFAULT 'conversation'",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS access_count INT DEFAULT 0",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS last_access TIMESTAMPTZ DEFAULT NOW()",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ DEFAULT NOW()",
      "ALTER TABLE memory_entries ADD COLUMN IF NOT EXISTS expires_at TIMESTAMPTZ",
      "CREATE INDEX IF NOT EXISTS idx_me_user_id ON memory_entries(user_id)",
      "CREATE INDEX IF NOT EXISTS idx_me_category ON memory_entries(category)",
      "CREATE INDEX IF NOT EXISTS idx_me_priority ON memory_entries(priority)",
      "CREATE INDEX IF NOT EXISTS idx_me_importance ON memory_entries(importance)",
      "CREATE INDEX IF NOT EXISTS idx_me_user_priority ON memory_entries(user_id, priority DESC)",
      "CREATE INDEX IF NOT EXISTS idx_me_user_importance ON memory_entries(user_id, importance "
      "DESC)",
      "CREATE INDEX IF NOT EXISTS idx_me_source ON memory_entries(source)",
      "CREATE INDEX IF NOT EXISTS idx_me_category_importance ON memory_entries(category, "
      "importance DESC)",
      "CREATE TABLE IF NOT EXISTS thinking_logs ( id UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
      "user_id VARCHAR(64) NOT NULL DEFAULT 'admin_admin', content TEXT NOT NULL, tool_calls TEXT "
      "DEFAULT '[]', tool_call_count INT DEFAULT 0, content_length INT DEFAULT 0, created_at "
      "TIMESTAMPTZ DEFAULT NOW() )",
      "ALTER TABLE thinking_logs ADD COLUMN IF NOT EXISTS tool_calls TEXT DEFAULT '[]'",
      "ALTER TABLE thinking_logs ADD COLUMN IF NOT EXISTS tool_call_count INT DEFAULT 0",
      "ALTER TABLE thinking_logs ADD COLUMN IF NOT EXISTS content_length INT DEFAULT 0",
      "CREATE INDEX IF NOT EXISTS idx_tl_user_id ON thinking_logs(user_id)",
      "CREATE INDEX IF NOT EXISTS idx_tl_created_at ON thinking_logs(created_at DESC)",
      // One user's memories in the listing order (model::ListedBefore), so that a listing, intake's
      // near-duplicate window and recall walk the index and stop at their LIMIT instead of sorting
      // everything the user has; the second serves the listings filtered by category. The
      // importance filter is checked on the index entries. Built without CONCURRENTLY: see
      // bench/README.md for what a build costs on a large table.
      "CREATE INDEX IF NOT EXISTS idx_me_user_listing ON memory_entries(user_id, priority DESC, "
      "importance DESC, created_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_me_user_category_listing ON memory_entries(user_id, "
      "category, priority DESC, importance DESC, created_at DESC)",
      // A user's rows oldest first, for an export that takes them a page at a time from where
      // the last page ended, without sorting all of the user's rows for each page.
      "CREATE INDEX IF NOT EXISTS idx_me_user_created ON memory_entries(user_id, created_at, id)",
      "CREATE INDEX IF NOT EXISTS idx_tl_user_created ON thinking_logs(user_id, created_at, id)",
  };
  return queries;
}

const std::vector<std::string_view>& searchIndexQueries() {
  // Trigram indexes led by the user, so that a pattern's trigrams find the few rows of this user
  // that may hold it instead of a walk through all of the user's rows; the recheck on the heap
  // keeps the statement's own answer. Without the user in front, a word common among other users
  // would have its rows of every user read and thrown away. A word that many of the user's rows
  // hold is still found sooner by walking the listing index, and a pattern of fewer than three
  // characters between its wildcards has no trigram at all: the planner walks for both. Where one
  // user holds most rows, these cost as much as reading them, and the planner reads them.
  // A pattern of one or two characters has no trigram; the pairs index finds the rows that may
  // hold it instead (kRowTextPairs). Its keys are hashed with the user's own seed, so that a pair
  // common among other users costs this user's searches nothing. The function is made only where
  // it is missing: replacing it on every start would write the catalog each time, and two
  // instances starting together would fail each other. It is PL/pgSQL, whose statement keeps its
  // plan for the session: a SQL function's body is planned again by every statement that calls
  // it, which cost each insert more than the index itself. Repeated keys are left to the index,
  // which keeps each once.
  static const std::string pairsIndex = fmt::format(
      "CREATE INDEX IF NOT EXISTS idx_me_user_text_pairs ON memory_entries USING gin (({}))",
      kRowTextPairs);
  static const std::vector<std::string_view> queries = {
      "CREATE EXTENSION IF NOT EXISTS pg_trgm",
      "CREATE EXTENSION IF NOT EXISTS btree_gin",
      "CREATE INDEX IF NOT EXISTS idx_me_user_content_trgm ON memory_entries USING gin (user_id, "
      "content gin_trgm_ops)",
      "CREATE INDEX IF NOT EXISTS idx_me_user_summary_trgm ON memory_entries USING gin (user_id, "
      "summary gin_trgm_ops)",
      "CREATE INDEX IF NOT EXISTS idx_me_user_keywords_trgm ON memory_entries USING gin (user_id, "
      "keywords gin_trgm_ops)",
      "DO $do$ BEGIN IF to_regprocedure('quillery_text_pairs(text, text)') IS NULL THEN CREATE "
      "FUNCTION quillery_text_pairs(owner text, body text) RETURNS bigint[] LANGUAGE plpgsql "
      "IMMUTABLE STRICT PARALLEL SAFE AS $f$ DECLARE seed bigint := hashtextextended(owner, 0); cs "
      "text[] := string_to_array(body, NULL); BEGIN RETURN ARRAY(SELECT hashtextextended(c, seed) "
      "FROM unnest(cs) AS c UNION ALL SELECT hashtextextended(a || b, seed) FROM unnest(cs, "
      "cs[2:]) AS p(a, b) WHERE b IS NOT NULL); END $f$; END IF; END $do$",
      pairsIndex,
  };
  return queries;
}

Store::Store(asio::any_io_executor ex, std::string connStr, StoreOptions options)
    : ex_(ex),
      databaseURL_(std::move(connStr)),
      options_(options),
      mu_(ex),
      consolidationTurns_(ex, options.consolidations),
      costlyTurns_(ex, options.longPatternSearches) {}

asio::awaitable<std::shared_ptr<Store>> Store::NewStore(asio::any_io_executor ex,
                                                        std::string connStr, StoreOptions options) {
  auto s = std::make_shared<Store>(ex, std::move(connStr), options);
  Status st = co_await s->Reconnect();
  if (!st) {
    QLOG("[quillery] ⚠ 记忆存储初始化: 数据库连接失败 ({})，将在后台每30秒重试",
         st.error().message());
  } else {
    QLOG("[quillery] 记忆存储已就绪");
  }
  asio::co_spawn(ex, s->reconnectLoop(), asio::detached);
  co_return s;
}

asio::awaitable<Status> Store::Reconnect() {
  co_await mu_.lock();
  WriteGuard guard{mu_};

  if (db_) {
    if (co_await db_->Ping(Context::Background())) co_return Status{};
    db_->Close();
    db_.reset();
  }

  if (auto* m = metrics::installed()) m->reconnectAttempted();
  auto created = pg::Pool::Create(ex_, databaseURL_, options_.pool);
  if (!created) co_return std::unexpected(Error::Wrap("连接数据库失败: ", created.error()));
  std::shared_ptr<pg::Pool> pool = std::move(*created);

  if (Status ping = co_await pool->Ping(Context::Background()); !ping) {
    pool->Close();
    co_return std::unexpected(Error::Wrap("数据库ping失败: ", ping.error()));
  }

  db_ = pool;
  if (Status m = co_await migrate(); !m) {
    QLOG("[quillery] ⚠ 数据库迁移失败: {}", m.error().message());
    if (auto* counted = metrics::installed()) counted->migrationFailed();
    db_->Close();
    db_.reset();
    co_return std::unexpected(Error::Wrap("数据库迁移失败: ", m.error()));
  }

  QLOG("[quillery] ✅ 数据库重连成功，记忆系统已就绪");
  if (auto* m = metrics::installed()) m->reconnectSucceeded();
  co_return Status{};
}

asio::awaitable<Status> Store::migrate() {
  for (std::string_view q : migrationQueries()) {
    if (Status st = co_await migrateOne(q); !st) co_return st;
  }
  pairsIndexed_ = false;
  if (!options_.textSearchIndexes) co_return Status{};
  for (std::string_view q : searchIndexQueries()) {
    if (Status st = co_await migrateOne(q); !st) {
      QLOG("[quillery] ⚠ 文本搜索索引未建立: {}，回忆的文本搜索将逐行匹配", st.error().message());
      co_return Status{};
    }
  }
  pairsIndexed_ = true;
  co_return Status{};
}

asio::awaitable<Status> Store::migrateOne(std::string_view q) {
  // The statement timeout bounds what requests make the database do; the schema's own work on a
  // large table (an index built over millions of rows) may rightly take longer. One statement text
  // runs as one transaction, which the setting does not outlive.
  const std::string sql = fmt::format("SET LOCAL statement_timeout = 0; {}", q);
  auto r = co_await db_->Exec(Context::Background(), sql);
  if (!r) {
    std::string_view shown = q.substr(0, kMigrationShownBytes);
    co_return std::unexpected(Error::Wrap(fmt::format("执行迁移 '{}' 失败: ", shown), r.error()));
  }
  co_return Status{};
}

asio::awaitable<void> Store::reconnectLoop() {
  auto self = shared_from_this();
  asio::steady_timer timer(ex_);
  auto next = std::chrono::steady_clock::now() + options_.reconnectInterval;
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Whatever a pass throws (out of memory, a fault of this program), the next one runs: a loop
    // that ended here would leave the service without a database for good.
    try {
      if (options_.beforePass) options_.beforePass();
      co_await reconnectPass();
    } catch (const std::exception& e) {
      QLOG("[quillery] ⚠ 数据库重连检查异常: {}", e.what());
    } catch (...) {
      QLOG("[quillery] ⚠ 数据库重连检查异常");
    }
    // Passes never overlap. Beats missed during a long pass collapse into one pass that runs at
    // once; after it the regular beat resumes.
    auto now = std::chrono::steady_clock::now();
    next += options_.reconnectInterval;
    if (next <= now)
      next += ((now - next) / options_.reconnectInterval) * options_.reconnectInterval;
  }
}

asio::awaitable<void> Store::reconnectPass() {
  if (std::shared_ptr<pg::Pool> db = co_await getDB()) {
    if (Status ping = co_await db->Ping(Context::Background()); !ping) {
      QLOG("[quillery] ⚠ 数据库连接丢失: {}，开始重连", ping.error().message());
      co_await mu_.lock();
      WriteGuard guard{mu_};
      if (db_) {
        db_->Close();
        db_.reset();
      }
    }
  }
  if (!co_await IsReady()) {
    if (Status st = co_await Reconnect(); !st) {
      QLOG("[quillery] ⚠ 数据库重连失败: {}", st.error().message());
    }
  }
}

asio::awaitable<std::shared_ptr<pg::Pool>> Store::getDB() {
  co_await mu_.lock_shared();
  std::shared_ptr<pg::Pool> db = db_;
  mu_.unlock_shared();
  co_return db;
}

asio::awaitable<Result<std::shared_ptr<pg::Pool>>> Store::readyPool() {
  std::shared_ptr<pg::Pool> db = co_await getDB();
  if (!db) co_return std::unexpected(errDBNotReady);
  co_return db;
}

std::optional<pg::Pool::Stats> Store::poolStats() const {
  if (!db_) return std::nullopt;
  return db_->stats();
}

asio::awaitable<bool> Store::IsReady() {
  co_return (co_await getDB()) != nullptr;
}

asio::awaitable<Status> Store::Close() {
  // Reads answered before the stop are counted as those answered earlier were: the counts still
  // waiting are written first, for a short while at most, since a database that does not answer
  // must not hold the stop up. (Before the lock: the writer takes the pool under it.)
  asio::steady_timer timer(ex_);
  const auto giveUp = std::chrono::steady_clock::now() + kAccessFlushTime;
  while ((writingAccess_ || !pendingAccess_.empty()) && std::chrono::steady_clock::now() < giveUp) {
    if (!writingAccess_) {
      writingAccess_ = true;
      asio::co_spawn(ex_, shared_from_this()->writeAccessCounts(), asio::detached);
    }
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await mu_.lock();
  WriteGuard guard{mu_};
  // The pool stays referenced: the process is ending and the store keeps reporting ready.
  if (db_) db_->Close();
  co_return Status{};
}

}  // namespace quillery::store

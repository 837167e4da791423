#pragma once
// The memory statements that run either alone on the pool or inside a transaction, for the store's
// operations that write several statements as one unit (intake's search and write, a
// consolidation merge). Internal to the store.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/instant.hpp"
#include "model/records.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/pg/pool.hpp"

namespace quillery::store {

// Where a statement runs: on its own on the pool, or inside a transaction.
class Runner {
 public:
  explicit Runner(pg::Pool& pool) : pool_(&pool) {}
  // With `commit`, the transaction commits right behind the statement (QueryAndCommit).
  explicit Runner(pg::Transaction& tx, bool commit = false) : tx_(&tx), commit_(commit) {}

  // `binary`: as pg::QueryOptions::binary.
  boost::asio::awaitable<Result<pg::Rows>> Query(Context ctx, std::string_view sql,
                                                 std::span<const pg::Param> params,
                                                 bool binary = false);

 private:
  pg::Pool* pool_ = nullptr;
  pg::Transaction* tx_ = nullptr;
  bool commit_ = false;
};

// The characters and the pairs of adjacent characters of a memory's texts, lower-cased, as keys
// of its user (quillery_text_pairs, made with the text search indexes): what the pairs index holds
// for each row. A text that holds a pattern holds every character and pair of it, so a search
// asks the index for the rows that hold all of the pattern's (`@>`) and matches those as before.
inline constexpr std::string_view kRowTextPairs =
    "quillery_text_pairs(user_id, lower(coalesce(content, '')) || ' ' || "
    "lower(coalesce(summary, '')) || ' ' || lower(coalesce(keywords, '')))";

namespace statements {

// The statement that takes the user's transaction-scoped lock, which intake holds while it
// searches and writes, and whatever must not interleave with an intake for that user.
std::string userLockStatement(std::string_view userID);
// The same lock as the opening statement of a lazily begun transaction, its keys as parameters.
pg::Opening userLockOpening(std::string_view userID);

// Save's insert, defaults included; fills the record's ID and CreatedAt.
boost::asio::awaitable<Status> insertMemory(Runner db, Context ctx, model::MemoryEntry& entry);

// Query's listing, its failures wrapped as Query wraps them.
boost::asio::awaitable<Result<std::vector<model::MemoryEntry>>> queryMemories(Runner db,
                                                                              Context ctx,
                                                                              model::MemoryQuery q);
// The same in two steps: the rows as the database sent them, then their records (or the first
// unreadable row's failure). Reading rows needs no executor: it may run on the worker when the
// rows are large.
boost::asio::awaitable<Result<pg::Rows>> queryMemoryRows(Runner db, Context ctx,
                                                         model::MemoryQuery q);
Result<std::vector<model::MemoryEntry>> scanMemories(const pg::Rows& rows);

// Update's rewrite of the editable columns, made only while the stored row is as the caller read
// it: its updated_at still `entry.UpdatedAt`. Gives the row's new update time, or nullopt when the
// row was deleted or written since.
boost::asio::awaitable<Result<std::optional<model::Instant>>> updateIfUnchanged(
    Runner db, Context ctx, const model::MemoryEntry& entry);

// Delete of `entry`, made only while its updated_at is still `entry.UpdatedAt`; false when it was
// deleted or written since.
boost::asio::awaitable<Result<bool>> deleteIfUnchanged(Runner db, Context ctx,
                                                       const model::MemoryEntry& entry);

}  // namespace statements

}  // namespace quillery::store

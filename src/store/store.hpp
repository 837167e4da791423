#pragma once
// The only object that talks to PostgreSQL. It holds at most one connection pool, builds it on
// construction, migrates the schema on every successful connection and rebuilds a lost pool from a
// background task.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/export_form.hpp"
#include "model/records.hpp"
#include "model/rules.hpp"
#include "model/user_scope.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/sync/async_rw_lock.hpp"
#include "platform/sync/turns.hpp"

namespace quillery::store {

// Returned by every data operation while no pool is held; compare with Error::same.
extern const Error errDBNotReady;

// How long Close waits for the access counts still to be written.
inline constexpr std::chrono::seconds kAccessFlushTime{2};

struct StoreOptions {
  std::chrono::milliseconds reconnectInterval = std::chrono::seconds(30);
  pg::PoolSettings pool{};
  // Runs at the start of every background pass; lets a test make a pass throw.
  std::function<void()> beforePass;
  // Intake searches and writes a user's memories in a transaction holding a lock keyed by the
  // user (see IntakeScope). Off only to measure what the lock costs: near-duplicates that arrive
  // together may then both be stored.
  bool intakeLock = true;
  // Recall's text search with a pattern of more than `longPattern` characters costs the database
  // the pattern's length times the length of each text it is matched against, and the database
  // looks at a cancel or its statement timeout only between rows: a few such searches over large
  // memories, sent by clients that do not wait for them, keep its cores busy. A consolidation
  // costs as much (it reads up to 500 memories whole and scores their pairs), and clients that
  // start one and leave keep one running. Both kinds share `longPatternSearches` places (0: no
  // bound): a long search takes one within `longSearchWait` (in arrival order, behind
  // consolidations already waiting; 0: only a free one nobody waits for) or fails Busy, and holds
  // it until the database has ended it; a consolidation, once its turn among consolidations has
  // come, waits for one and holds it to its end. Each place costs up to a core, whichever kind
  // holds it.
  // Makes the text search indexes after the schema (searchIndexQueries) and plans each text search
  // for its pattern. Without it the search is prepared once per connection like every statement.
  bool textSearchIndexes = false;
  // How many of a user's memories, in the listing order, such a search reads itself before it
  // asks the indexes (Store::SearchByKeyword). Lowered only by tests, to take the indexes' ways
  // over a few rows.
  int64_t headRows = 1000;
  size_t longPattern = model::kLongPattern;
  size_t longPatternSearches = model::kLongPatternSearches;
  std::chrono::milliseconds longSearchWait = model::kLongSearchWait;
  // Consolidations that run at once (0: no bound); more wait their turn, and one whose caller
  // leaves while it waits never starts.
  size_t consolidations = model::kConsolidations;
};

class Runner;
class Store;

// The memories an intake compares a new one with (IntakeScope::Candidates). Each is read only as
// far as the comparison needs, its content and keywords; the one a new memory is folded into is
// read whole. A row that cannot be read fails the search only when it is that one.
class IntakeCandidates {
 public:
  // Content and keywords of each, in listing order; their other fields are unset.
  const std::vector<model::MemoryEntry>& compared() const { return compared_; }
  // Candidate i whole (its content and keywords moved out of compared()), or the problem of its
  // row, wrapped as a listing's.
  Result<model::MemoryEntry> take(size_t i);

 private:
  friend class IntakeScope;
  pg::Rows rows_;
  std::vector<model::MemoryEntry> compared_;
};

// Intake's duplicate search and its write for one user, as one unit (Store::BeginIntake). With the
// intake lock it is a transaction that holds, from its first statement, a lock keyed by the user
// (pg_advisory_xact_lock), so that two intakes for one user -- in this process or in another
// instance on the same database -- search and write one after the other. Without it every
// statement stands alone. The transaction costs two round trips: BEGIN, the lock and the search go
// out together, and so do the write and COMMIT. Dropped before its write, it leaves nothing behind.
class IntakeScope {
 public:
  IntakeScope(IntakeScope&&) noexcept;
  IntakeScope& operator=(IntakeScope&&) noexcept;
  IntakeScope(const IntakeScope&) = delete;
  IntakeScope& operator=(const IntakeScope&) = delete;
  ~IntakeScope();

  // The memories a new one is compared with: the user's first model::kDuplicateWindow in listing
  // order, failures wrapped as Query wraps them.
  boost::asio::awaitable<Result<IntakeCandidates>> Candidates(Context ctx);
  // Save's insert: defaults, then ID and CreatedAt filled in. Commits the unit.
  boost::asio::awaitable<Status> Insert(Context ctx, model::MemoryEntry& entry);
  // Update's rewrite of a stored memory that absorbed a new one, made only while the memory is as
  // it was listed: its update time still merged.UpdatedAt. False when it was deleted or written
  // since; nothing is changed then. Commits the unit either way: a search after it begins anew.
  boost::asio::awaitable<Result<bool>> Rewrite(Context ctx, const model::MemoryEntry& merged);
  // False once a statement of the transaction failed: the transaction is over, unchanged.
  bool usable() const;
  // When it failed before the search could run (the lock could not be taken, the database could
  // not be reached, the caller left): why, as the transaction's BEGIN would have said it.
  const Error* beginFailure() const;

 private:
  friend class Store;
  explicit IntakeScope(std::shared_ptr<pg::Pool> db);
  // `last`: the statement ends the unit (COMMIT goes with it).
  Runner runner(bool last);
  void noteOutcome(bool ok);

  std::shared_ptr<pg::Pool> db_;
  std::optional<pg::Transaction> tx_;
  std::string userID_;
  bool locked_ = false;
  bool failed_ = false;
  std::optional<Error> beginFailure_;
};

// The vector input form of an embedding's components: fixed notation, six decimals, no blanks.
std::string joinFloats(const std::vector<float>& vec);

// The schema statements, run in order on every successful connection.
const std::vector<std::string_view>& migrationQueries();
// Run after them: the text search indexes, which need two extensions of the server's contrib. A
// database where they cannot be made still serves everything; its text search reads the user's rows
// one by one. The first statement that fails ends the run, since the later ones need the earlier.
const std::vector<std::string_view>& searchIndexQueries();

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Makes the first connection attempt (ping and migrations) before returning, logs its outcome and
  // starts the background reconnection task whether or not it succeeded.
  static boost::asio::awaitable<std::shared_ptr<Store>> NewStore(boost::asio::any_io_executor ex,
                                                                 std::string connStr,
                                                                 StoreOptions options = {});

  // Makes sure a live, migrated pool is held, or says why none could be made.
  boost::asio::awaitable<Status> Reconnect();
  boost::asio::awaitable<bool> IsReady();
  // Whether intake holds its user's lock (StoreOptions::intakeLock).
  bool intakeLocked() const { return options_.intakeLock; }
  // The held pool's figures, nullopt while none is held. Without waiting: for the metrics' scrape,
  // on the store's thread.
  std::optional<pg::Pool::Stats> poolStats() const;
  // Writes the access counts still waiting (for kAccessFlushTime at most), then closes the held
  // pool in place (the store still reports ready afterwards).
  boost::asio::awaitable<Status> Close();

  // Memories. The by-id operations take the users whose records they may reach (`owners`, null
  // for every user; it must outlive the call): another user's record is left alone and reads as
  // missing, and a read counts an access only once the record's user has passed.
  boost::asio::awaitable<Status> Save(Context ctx, model::MemoryEntry& entry);
  boost::asio::awaitable<Result<std::optional<model::MemoryEntry>>> GetByID(
      Context ctx, std::string id, const model::UserScope* owners = nullptr);
  boost::asio::awaitable<Result<std::vector<model::MemoryEntry>>> Query(Context ctx,
                                                                        model::MemoryQuery q);
  // Takes the records of a listing one at a time, each valid only during the call. A failure
  // stops the listing.
  using MemorySink = std::function<boost::asio::awaitable<Status>(const model::MemoryEntry&)>;
  // Query's listing with each record handed to `sink` as the database sends it, so that neither
  // the rows nor the records of a large listing are ever all held. Fails as Query does; the
  // failure of the sink comes back as it is. Records before a failure have reached the sink.
  boost::asio::awaitable<Status> StreamQuery(Context ctx, model::MemoryQuery q, MemorySink sink);
  boost::asio::awaitable<Result<std::vector<model::MemoryEntry>>> SearchByKeyword(
      Context ctx, std::string userID, std::string keyword, int64_t limit);
  boost::asio::awaitable<Status> Update(Context ctx, const model::MemoryEntry& entry,
                                        const model::UserScope* owners = nullptr);
  boost::asio::awaitable<Status> Delete(Context ctx, std::string id,
                                        const model::UserScope* owners = nullptr);
  boost::asio::awaitable<Result<std::map<std::string, int64_t>>> GetCategories(Context ctx,
                                                                               std::string userID);
  // Opens intake's unit of work for the user (IntakeScope). Nothing is sent yet: with the intake
  // lock, BEGIN and the user's lock go out with the search, which waits while another intake
  // holds it.
  boost::asio::awaitable<Result<IntakeScope>> BeginIntake(std::string userID);

  // One user's data as a whole: written out line by line (model/export_form.hpp), read back in,
  // erased. Each holds the user's intake lock where it writes, so that none interleaves with an
  // intake for the user.
  //
  // Every memory, then every thinking log, of the user, oldest first (created_at, then id), each
  // as its line handed to `sink` (valid only during the call) while the database sends it. The
  // rows are read a page at a time, each page a statement of its own, so that neither the
  // service nor the database holds more than a page however slowly the lines are taken.
  using LineSink = std::function<boost::asio::awaitable<Status>(std::string_view line)>;
  boost::asio::awaitable<Status> ExportUser(Context ctx, std::string userID, LineSink sink);
  // Rows already checked (model::ParseImportLine), handed out one at a time; nullopt at the end.
  using ImportSource = std::function<std::optional<model::ImportRow>()>;
  struct ImportCounts {
    int64_t stored = 0;
    int64_t skipped = 0;  // their id was taken already
  };
  // Stores the rows in one transaction, ids kept; a row whose id is taken is skipped, whoever's
  // it is. Any failure stores nothing.
  boost::asio::awaitable<Result<ImportCounts>> ImportUser(Context ctx, std::string userID,
                                                          ImportSource next);
  struct ForgetCounts {
    int64_t memories = 0;
    int64_t thinkingLogs = 0;
  };
  // Deletes the user's memories and thinking logs in one transaction. An intake for the user that
  // was answered before this returns has its memory deleted; one that had not begun waits and
  // stores after it.
  boost::asio::awaitable<Result<ForgetCounts>> ForgetUser(Context ctx, std::string userID);

  // Maintenance passes over one user's memories.
  boost::asio::awaitable<Result<int64_t>> ConsolidateMemories(Context ctx, std::string userID);
  struct DecayResult {
    int64_t decayed = 0;
    int64_t deleted = 0;
  };
  boost::asio::awaitable<Result<DecayResult>> DecayMemories(Context ctx, std::string userID);

  // Thinking logs.
  boost::asio::awaitable<Status> SaveThinkingLog(Context ctx, model::ThinkingLog& log);
  boost::asio::awaitable<Result<std::vector<model::ThinkingLog>>> QueryThinkingLogs(
      Context ctx, model::ThinkingQuery q);
  using ThinkingSink = std::function<boost::asio::awaitable<Status>(const model::ThinkingLog&)>;
  // QueryThinkingLogs' listing handed to `sink` one log at a time, as StreamQuery does.
  boost::asio::awaitable<Status> StreamThinkingLogs(Context ctx, model::ThinkingQuery q,
                                                    ThinkingSink sink);
  boost::asio::awaitable<Result<std::optional<model::ThinkingLog>>> GetThinkingLogByID(
      Context ctx, std::string id, const model::UserScope* owners = nullptr);
  boost::asio::awaitable<Result<model::ThinkingStats>> GetThinkingStats(Context ctx);

  Store(boost::asio::any_io_executor ex, std::string connStr, StoreOptions options);

 private:
  boost::asio::awaitable<void> reconnectLoop();
  boost::asio::awaitable<void> reconnectPass();
  boost::asio::awaitable<std::shared_ptr<pg::Pool>> getDB();
  // The pool every data operation starts with, or errDBNotReady when none is held: the operation
  // then does nothing else (no statement, no default applied, no log line).
  boost::asio::awaitable<Result<std::shared_ptr<pg::Pool>>> readyPool();
  boost::asio::awaitable<Status> migrate();
  boost::asio::awaitable<Status> migrateOne(std::string_view statement);
  // Counts one access of the memory `id` (its stored form): reads' counts are summed per memory
  // and written by one statement at a time (writeAccessCounts).
  void countAccess(std::string id);
  boost::asio::awaitable<void> writeAccessCounts();

  boost::asio::any_io_executor ex_;
  std::string databaseURL_;
  StoreOptions options_;
  sync::AsyncRwLock mu_;
  std::shared_ptr<pg::Pool> db_;
  // Accesses counted and not yet sent, per memory; ordered, so that every statement takes the row
  // locks in the same order whichever instance sends it.
  std::map<std::string, int32_t, std::less<>> pendingAccess_;
  bool writingAccess_ = false;
  // Users whose recall found more memories than its first walk reads (headRows): their text
  // searches go to the trigram indexes at once. Only which way a search takes, never what it
  // answers; forgotten all at once when it holds kLongHistoriesKept.
  std::unordered_set<std::string> longHistories_;
  // Whether the last migration made every text search index, the pairs index included: only then
  // may a search name quillery_text_pairs.
  bool pairsIndexed_ = false;
  sync::Turns consolidationTurns_;
  // The places long searches and consolidations share (StoreOptions::longPatternSearches). Their
  // tokens may outlive the store on a connection still draining.
  sync::Turns costlyTurns_;
};

}  // namespace quillery::store

#pragma once
// An asynchronous PostgreSQL connection pool on libpq, for one io_context driven by one thread.
//
// Everything here runs on the pool's executor; nothing is locked. Connections are opened on
// demand up to a limit, kept idle up to another, renewed after a maximum life, watched while idle
// so that a connection the server dropped is noticed, and never handed out in an unknown state.
// A statement whose reused connection proves dead before the statement could be sent is run once
// more on another connection; one that may have reached the server is never repeated.
//
// Demand beyond the idle limit is first met by queueing for a connection that is coming back:
// under a steady load of short statements the connections in use are returned every fraction of
// a millisecond, and a connection opened for a moment's peak would be closed again by the idle
// limit at the next lull, each round costing the server a new session. More connections, up to
// the open limit, are opened only while the ones in use make no progress (long statements).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/pg/rows.hpp"

namespace quillery::pg {

struct PoolSettings {
  size_t maxOpen = 25;  // most connections open at once, connecting ones included; 0: no limit
  size_t maxIdle = 5;   // most idle connections kept
  // Older connections are closed instead of reused; zero or less: no limit.
  std::chrono::milliseconds maxLifetime = std::chrono::minutes(5);
  // With at least maxIdle connections in use and callers waiting, one more connection is opened
  // each time this long passes without any connection being given back. (A connection whose
  // statement waits for the consumer of its rows does not count as in use here: see
  // Pool::mayOpenNow.)
  std::chrono::milliseconds growAfter = std::chrono::milliseconds(10);
  // Every connection is opened with this statement_timeout, so that no statement can hold the
  // server for longer whatever a caller asks of it; it costs nothing per statement. Zero: none.
  // With transactionPooling, see there.
  std::chrono::milliseconds statementTimeout = std::chrono::seconds(30);
  // One attempt to open a connection (the server not answering, a packet filter dropping the
  // handshake) fails after this long. libpq leaves the time of an asynchronous connect to its
  // caller. Zero: no limit.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // The connections reach the server through a pooler that lends a server connection for one
  // transaction at a time (PgBouncer in transaction mode), so nothing may outlive a transaction:
  // statements go unnamed instead of being prepared once per connection, and the session
  // settings travel as startup parameters such a pooler keeps for each client, not as server
  // options (which it refuses). statementTimeout then holds inside the transactions Begin opens
  // (SET LOCAL in the same exchange as BEGIN); a statement standing alone runs under the server's
  // own statement_timeout for the role, which the operator sets. Sessions hold no locks and
  // listen to nothing either way.
  bool transactionPooling = false;
};

// A statement parameter in text form; std::nullopt is SQL NULL.
using Param = std::optional<std::string_view>;

// Takes the rows of a streamed statement one at a time, each a Rows of exactly one row (row 0),
// which it may keep. The pool reads no further from the server until the sink's call completes, so
// a slow sink holds the server back instead of filling memory. A failure stops the statement.
using RowSink = std::function<boost::asio::awaitable<Status>(const Rows& row)>;

// The error of an operation whose context was cancelled: "operation cancelled". One shared value;
// compare with Error::is.
const Error& errCancelled();
// The error of every operation on a closed pool: "connection pool is closed". One shared value.
const Error& errClosed();

namespace detail {
class Connection;
struct Target;
}  // namespace detail

class Pool;

// A transaction on one connection leased from the pool for its whole length: statements run one
// at a time, then Commit or Rollback gives the connection back. The connection never returns to
// the idle set inside the transaction or in an unknown state: after a failed statement (the
// server has then aborted the transaction), and when the object goes away without Commit or
// Rollback (its caller cancelled or gave up), the connection is closed, which ends the
// transaction on the server without effect.
// The statement a transaction begun lazily (Pool::BeginLazily) runs right after BEGIN, with its
// own text parameters: e.g. taking a transaction-scoped lock.
struct Opening {
  std::string sql;
  std::vector<std::string> params;
};

class Transaction {
 public:
  // One that has ended already.
  Transaction() = default;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // As Pool::Query, inside the transaction. A failure ends the transaction. `binary`: as
  // QueryOptions::binary.
  boost::asio::awaitable<Result<Rows>> Query(Context ctx, std::string_view sql,
                                             std::span<const Param> params, bool binary = false);
  // As Query, with COMMIT sent right behind the statement in the same exchange: one round trip
  // (two for a lazy transaction's first statement, whose COMMIT follows once it has run). The
  // transaction is over either way. After a failed statement nothing is committed; a failed COMMIT
  // is as with Commit.
  boost::asio::awaitable<Result<Rows>> QueryAndCommit(Context ctx, std::string_view sql,
                                                      std::span<const Param> params,
                                                      bool binary = false);
  // A failed COMMIT leaves the outcome to the server's word: the error says what it knows.
  boost::asio::awaitable<Status> Commit(Context ctx);
  boost::asio::awaitable<Status> Rollback(Context ctx);

  // False once committed, rolled back or failed. A lazy one is active before it has begun.
  bool active() const { return conn_ != nullptr || opening_.has_value(); }
  // After a failure: whether it came before the caller's first statement could run (no
  // connection, BEGIN or the opening statement failed, the caller left meanwhile), and with what.
  bool failedToBegin() const { return beginFailure_.has_value(); }
  const std::optional<Error>& beginFailure() const { return beginFailure_; }

 private:
  friend class Pool;
  Transaction(std::shared_ptr<Pool> pool, std::shared_ptr<detail::Connection> conn);
  Transaction(std::shared_ptr<Pool> pool, Opening opening);
  // A lazy transaction's first statement: leases a connection and sends BEGIN, the opening and
  // the statement as one pipeline.
  boost::asio::awaitable<Result<Rows>> begin(Context ctx, std::string_view sql,
                                             std::span<const Param> params, bool binary);
  boost::asio::awaitable<Status> finish(Context ctx, std::string_view sql);
  // Hands the connection back to the pool, which closes it unless it is idle and clean.
  void release();

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<detail::Connection> conn_;
  std::optional<Opening> opening_;  // a lazy transaction's, until it begins
  std::optional<Error> beginFailure_;
};

// The error of a statement on a transaction that has already ended: "transaction is over".
const Error& errTransactionOver();

struct QueryOptions {
  // Kept until the server has ended the statement, also when the caller has left before (see
  // Pool::drainThenDrop): a place the caller took for the statement lasts as long as its cost.
  std::shared_ptr<void> hold;
  // Planned for its parameters on every run instead of prepared once and run with a plan kept for
  // any values: for a statement whose best plan depends on them.
  bool planEachTime = false;
  // The rows in binary format: the server skips its output functions (a sizeable part of the cost
  // of reading wide rows) and the reader skips parsing texts. A timestamptz then comes without the
  // offset the session would have shown it in, so a connection grants this only while its
  // session's TimeZone is one that is always UTC, and sends the statement in text format
  // otherwise: a reader must handle both (Rows::binary tells which it got, column by column).
  bool binary = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Reads the connection string (URL or key=value) without connecting; fails only when libpq
  // cannot parse it.
  static Result<std::shared_ptr<Pool>> Create(boost::asio::any_io_executor ex, std::string conninfo,
                                              PoolSettings settings = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Obtains a connection (idle or new) and checks that the server answers. No deadline.
  boost::asio::awaitable<Status> Ping(Context ctx);

  // Runs one statement with positional parameters $1.. whose types the server infers, and returns
  // all its rows. `sql` and `params` must stay valid until the operation completes.
  boost::asio::awaitable<Result<Rows>> Query(Context ctx, std::string_view sql,
                                             std::span<const Param> params);
  // As above, with QueryOptions. Name the options before the call (g++ 12 destroys a temporary
  // passed to an awaited coroutine twice).
  boost::asio::awaitable<Result<Rows>> Query(Context ctx, std::string_view sql,
                                             std::span<const Param> params, QueryOptions options);
  // Runs statements without parameters (simple protocol; several may be separated by ';'), e.g.
  // DDL. Returns the rows of the last one.
  boost::asio::awaitable<Result<Rows>> Exec(Context ctx, std::string_view sql);

  // Runs one statement as Query does, handing each row to `sink` as it arrives instead of
  // collecting them. Ends with the statement's failure (rows before it may have been delivered),
  // the sink's first failure, or errCancelled(); the statement is then stopped on the server and
  // its connection is not reused. Name the sink before the call (a lambda temporary inside the
  // co_await is destroyed twice by g++ 12).
  boost::asio::awaitable<Status> Stream(Context ctx, std::string_view sql,
                                        std::span<const Param> params, RowSink sink);
  // As above, with QueryOptions (named before the call, as for Query).
  boost::asio::awaitable<Status> Stream(Context ctx, std::string_view sql,
                                        std::span<const Param> params, RowSink sink,
                                        QueryOptions options);

  // Leases a connection and opens a transaction on it (BEGIN). `then`, when given, is run in the
  // same exchange right after BEGIN: statements without parameters (simple protocol), such as
  // taking a transaction-scoped lock, so that the transaction starts holding it without one
  // more round trip. Name the result before awaiting anything with it.
  boost::asio::awaitable<Result<Transaction>> Begin(Context ctx, std::string_view then = {});
  // A transaction that begins with its first statement: nothing is sent now. BEGIN (and the
  // statement timeout, behind a transaction pooler), `opening` and the first statement then reach
  // the server together, in one round trip.
  Transaction BeginLazily(Opening opening);

  // Idle connections are closed at once, connections in use when given back, waiters and all new
  // work get errClosed(). Idempotent.
  void Close();

  struct Stats {
    size_t open;     // open or being opened
    size_t idle;     // kept for reuse
    size_t inUse;    // running a statement for a caller
    size_t waiting;  // callers waiting for a connection
  };
  Stats stats() const;

 private:
  friend class Transaction;
  struct Waiter;
  enum class Woken;  // why a waiter wakes
  struct Lease {
    std::shared_ptr<detail::Connection> conn;
    bool reused = false;  // taken from the idle set or handed over, not freshly opened
  };

  Pool(boost::asio::any_io_executor ex, std::shared_ptr<const detail::Target> target,
       PoolSettings settings);

  boost::asio::awaitable<Result<Rows>> run(Context ctx, std::string_view sql,
                                           std::span<const Param> params, bool simple,
                                           RowSink* sink, QueryOptions options = {});
  boost::asio::awaitable<Result<Lease>> acquire(const Context& ctx);
  // What bounds each transaction the pool begins: behind a transaction pooler no session carries
  // the statement timeout, so the transaction does (`SET LOCAL`). Empty otherwise.
  std::string transactionTimeout() const;
  // Opens a connection into a slot already counted in open_.
  boost::asio::awaitable<Result<Lease>> openInSlot(const Context& ctx);
  std::shared_ptr<detail::Connection> takeIdle();
  void giveBack(std::shared_ptr<detail::Connection> conn);
  // An abandoned statement's connection keeps its place (in use, counted in open_) until the
  // server has ended the statement, then is dropped: the pool's limit then bounds the statements
  // the server runs for it, those of callers that left included.
  boost::asio::awaitable<void> drainThenDrop(std::shared_ptr<detail::Connection> conn);
  // Takes `waiter` out of the queue and resumes it with what it was given: a connection, a slot
  // already counted in open_, or the news that the pool closed or its caller gave up.
  void wake(Waiter& waiter, Woken why, std::shared_ptr<detail::Connection> conn = nullptr);
  // Closes a connection counted in open_ and offers the freed slot to the first waiter.
  void drop(const std::shared_ptr<detail::Connection>& conn, metrics::CloseReason why);
  void releaseSlot();
  bool expired(const detail::Connection& conn) const;
  bool roomToOpen() const;
  // Room to open and fewer than the idle limit (at least one) open, not counting connections
  // whose statement waits for its sink: those serve nobody until their consumer (a client taking
  // a long answer slowly, or not at all) takes the next row, and must not leave the other callers
  // queueing for the rest. (A sink that takes its row at once has returned before any other
  // caller gets a turn on the thread, so only sinks that really wait count.) Past that, only the
  // grow timer opens more, and it checks again each time it is due: a caller queued before a
  // connection began waiting for its consumer gets one then.
  bool mayOpenNow() const;
  // Keeps the grow timer running while callers wait and more connections could be opened.
  void armGrowth();
  void onGrowthDue();
  void watchIdle(const std::shared_ptr<detail::Connection>& conn);
  void unwatchIdle(detail::Connection& conn);
  void onIdleReadable(const std::shared_ptr<detail::Connection>& conn);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const detail::Target> target_;
  PoolSettings settings_;
  bool closed_ = false;
  size_t open_ = 0;
  size_t inUse_ = 0;
  size_t sinkWaits_ = 0;  // in-use connections whose statement waits for its sink to take a row
  std::vector<std::shared_ptr<detail::Connection>> idle_;  // most recently returned last
  std::vector<std::shared_ptr<detail::Connection>> draining_;
  std::list<Waiter*> waiters_;  // first come, first served
  // The last time a connection was given back or a new one was granted.
  std::chrono::steady_clock::time_point lastProgress_;
  // Made on first use and destroyed by Close(): a closed pool may outlive its io_context.
  std::unique_ptr<boost::asio::steady_timer> growTimer_;
  bool growArmed_ = false;
};

}  // namespace quillery::pg

#pragma once
// One libpq connection driven without blocking on the I/O thread. Used by the pool only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/pg/cancel.hpp"
#include "platform/pg/pool.hpp"
#include "platform/pg/rows.hpp"

struct pg_conn;

namespace quillery::pg::detail {

// The date style every session renders timestamps in: the store reads the ISO form.
inline constexpr const char* kDateStyle = "ISO, MDY";

// What every connection of one pool is opened with.
struct Target {
  std::string conninfo;
  std::string password;                           // masked out of every error text
  std::chrono::milliseconds statementTimeout{0};  // zero: none
  std::chrono::milliseconds connectTimeout{0};    // zero: no limit
  // PoolSettings::transactionPooling: no prepared statements, no server options.
  bool transactionPooling = false;
};

class Connection {
 public:
  Connection(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection with the session settings forced. On failure or cancellation the
  // connection is left closed.
  boost::asio::awaitable<Status> connect(const Context& ctx, const Target& target);

  struct Outcome {
    Result<Rows> result;
    // The statement never reached the server because the connection was already dead: it cannot
    // have run, so running it again elsewhere is safe.
    bool deadBeforeSent = false;
    // Of a pipeline (runPipeline) that failed: the step that failed, or was running when the
    // exchange ended otherwise.
    size_t failedStep = 0;
  };
  // Runs one statement: with `simple`, the simple protocol (no parameters, several statements
  // allowed); otherwise the extended protocol with text parameters whose types the server infers.
  // A cancelled context ends it with errCancelled(); the server is asked to cancel the statement
  // and the connection is marked unusable. With a `sink` (extended protocol only), rows are
  // handed to it as they arrive instead of being collected; a failing sink ends the statement
  // the same way a cancelled context does, with the sink's error. With `planEachTime` the statement
  // is not prepared: the server plans it for the parameters of this run. With `binary` (extended
  // protocol only) the rows come in binary format while the session's time zone is always UTC
  // (sessionInUtc), in text format otherwise.
  boost::asio::awaitable<Outcome> run(const Context& ctx, const Target& target,
                                      std::string_view sql, std::span<const Param> params,
                                      bool simple, RowSink* sink = nullptr,
                                      bool planEachTime = false, bool binary = false);

  // One statement of a pipeline: extended protocol, text parameters, rows in binary format as
  // with run()'s `binary`.
  struct Step {
    std::string_view sql;
    std::span<const Param> params;
    bool binary = false;
    // Sent unnamed, not prepared (run()'s planEachTime).
    bool planEachTime = false;
  };
  // Runs the steps as one pipeline: sent together and answered together, in one round trip
  // (libpq's pipeline mode). The server runs them in order and skips the rest after the first
  // that fails, so a pipeline that begins a transaction never runs its later steps outside it.
  // The outcome holds the rows of step `wanted`, or the first failure. Not for row sinks.
  boost::asio::awaitable<Outcome> runPipeline(const Context& ctx, const Target& target,
                                              std::span<const Step> steps, size_t wanted);

  // Whether the session's TimeZone, as the server last reported it, is a zone whose offset is
  // zero at every date: only then does a binary timestamptz (UTC, no offset) read as the same
  // instant with the same offset as its text form.
  bool sessionInUtc() const;

  // Reads whatever the server sent meanwhile without waiting, then tells whether the connection
  // can take a statement: open, no transaction left open, nothing half-done.
  bool refresh();
  bool usable() const;
  // True when the socket has something to read (or was closed) right now: a pending readiness
  // report may not have been handled yet.
  bool readableNow() const;

  // Releases the socket from Asio (libpq owns it) and closes the libpq connection. Idempotent.
  void close();

  // True after an exchange was given up on while the server still owed its answer (the caller
  // left, a sink refused a row): a cancel request is on its way, but the statement may go on
  // running for a while (the server looks at a cancel only between steps of its work).
  bool abandoned() const { return abandoned_; }
  // Reads and discards the rest of an abandoned statement's answer until the server has ended it,
  // or `limit` passes, or stopDrain() is called. The connection is not reused either way (a late
  // cancel request could still reach whatever it ran next).
  boost::asio::awaitable<void> drain(std::chrono::milliseconds limit);
  void stopDrain();

  // What the caller of the statement in flight asked the pool to keep alive for as long as the
  // server works on it: kept through a drain, let go when the connection is given back or dropped.
  std::shared_ptr<void> held;

  // Counts, in `counter`, this connection while a statement of it waits for its sink to take a
  // row (see Pool::mayOpenNow).
  void countSinkWaitsIn(size_t& counter) { sinkWaits_ = &counter; }

  boost::asio::posix::stream_descriptor& socket() { return socket_; }
  std::chrono::steady_clock::time_point createdAt() const { return createdAt_; }

  // Bumped whenever the connection leaves the idle set, so a stale idle-watch completion can tell
  // that it no longer concerns the connection's present state.
  uint64_t watchGeneration = 0;

 private:
  // Statements are prepared the first time a connection runs them and executed by name from then
  // on, so the server parses and plans each text once per connection. Names are only valid on the
  // connection that prepared them. The texts are the store's fixed statements; past this many, a
  // statement is sent unnamed instead.
  static constexpr size_t kMaxPrepared = 128;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  struct Encoded;
  // Queues one statement in the extended protocol, by `name` when prepared. libpq's status.
  int send(std::string_view sql, const std::string* name, const Encoded& form, bool binary);
  // Sends what libpq has queued; an outcome only when that fails or `cancelled` turns true.
  boost::asio::awaitable<std::optional<Outcome>> flushAll(const Target& target,
                                                          const bool& cancelled);
  // Gives up on the exchange in flight: see abandoned().
  Outcome abandon(Error why);
  // Sends what libpq has queued and collects the answer: the last result, or the first failure.
  // With a sink, each row goes to it as libpq delivers it (single-row mode).
  boost::asio::awaitable<Outcome> exchange(const Context& ctx, const Target& target,
                                           RowSink* sink = nullptr);
  // Points name at sql's prepared name on this connection, preparing it first when needed, or at
  // nullptr when it is to be sent unnamed. A failure to prepare is returned as the statement's
  // own outcome.
  boost::asio::awaitable<std::optional<Outcome>> prepare(const Context& ctx, const Target& target,
                                                         std::string_view sql, int nParams,
                                                         const std::string*& name);

  // Re-registers libpq's current socket with Asio: during connect libpq may close its socket and
  // open another one (next address, SSL retry), possibly under the same number.
  Status wrapSocket(const Target& target);
  Error connectionError(const Target& target, std::string_view fallback) const;
  // Sends a cancel request for the running statement without waiting for it.
  void requestCancel();

  boost::asio::posix::stream_descriptor socket_;
  pg_conn* conn_ = nullptr;
  std::chrono::steady_clock::time_point createdAt_;
  bool broken_ = false;  // state unknown after a cancelled or failed exchange: never reuse
  bool abandoned_ = false;
  bool drainStopped_ = false;
  size_t* sinkWaits_ = nullptr;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
};

}  // namespace quillery::pg::detail

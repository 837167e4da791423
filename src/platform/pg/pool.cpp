#include "platform/pg/pool.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>

#include "platform/metrics/metrics.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/error_text.hpp"

namespace quillery::pg {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Connection;
using Clock = std::chrono::steady_clock;

const Error& errCancelled() {
  static const Error err(ErrorKind::Cancelled, "operation cancelled");
  return err;
}

const Error& errClosed() {
  static const Error err(ErrorKind::Closed, "connection pool is closed");
  return err;
}

const Error& errTransactionOver() {
  static const Error err(ErrorKind::Internal, "transaction is over");
  return err;
}

namespace {

// How long an abandoned statement's connection may wait for the server to end it: past the
// statement timeout by this margin, or this long without one.
constexpr std::chrono::milliseconds kDrainMargin = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kDrainWithoutTimeout = std::chrono::seconds(60);

// A pooler that lends server connections per transaction refuses the `options` startup
// parameter but keeps a datestyle sent at startup for each client, and sets it on whichever
// server connection runs the client's transaction. libpq sends PGDATESTYLE as exactly that
// parameter. Set once, when the first such pool is made: at start-up, before other threads run.
void sendDateStyleAtStartup() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("PGDATESTYLE", detail::kDateStyle, 1); });
}

}  // namespace

enum class Pool::Woken { NotYet, Connection, Slot, Closed, Cancelled };

// A caller parked until a connection or a free slot is handed to it. The timer never expires on
// its own: cancelling it is the wake-up, and Pool::wake() is the one place that does it.
struct Pool::Waiter {
  Waiter(const asio::any_io_executor& ex, std::list<Waiter*>& waiters)
      : timer(ex, Clock::time_point::max()), queue(waiters) {}
  // A coroutine frame destroyed while parked (its io_context torn down) must not stay queued.
  ~Waiter() {
    if (queued) queue.erase(position);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  asio::steady_timer timer;
  std::list<Waiter*>& queue;
  std::list<Waiter*>::iterator position;
  bool queued = false;
  Woken why = Woken::NotYet;
  std::shared_ptr<Connection> conn;  // for Woken::Connection, handed over by giveBack
};

Result<std::shared_ptr<Pool>> Pool::Create(asio::any_io_executor ex, std::string conninfo,
                                           PoolSettings settings) {
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
  if (options == nullptr) {
    std::string text = parseError != nullptr ? foldErrorText(parseError)
                                             : std::string("cannot parse the connection string");
    if (parseError != nullptr) PQfreemem(parseError);
    return Fail(hidePasswords(std::move(text), conninfo));
  }
  auto target = std::make_shared<detail::Target>();
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) target->password = o->val;
  }
  PQconninfoFree(options);
  target->conninfo = std::move(conninfo);
  target->statementTimeout = settings.statementTimeout;
  target->connectTimeout = settings.connectTimeout;
  target->transactionPooling = settings.transactionPooling;
  if (settings.transactionPooling) sendDateStyleAtStartup();
  return std::shared_ptr<Pool>(new Pool(std::move(ex), std::move(target), settings));
}

Pool::Pool(asio::any_io_executor ex, std::shared_ptr<const detail::Target> target,
           PoolSettings settings)
    : ex_(std::move(ex)),
      target_(std::move(target)),
      settings_(settings),
      lastProgress_(Clock::now()) {}

Pool::~Pool() {
  // Every operation holds the pool, so only idle connections can remain.
  for (auto& conn : idle_) conn->close();
}

Pool::Stats Pool::stats() const {
  return Stats{open_, idle_.size(), inUse_, waiters_.size()};
}

asio::awaitable<Status> Pool::Ping(Context ctx) {
  auto rows = co_await run(std::move(ctx), "SELECT 1", {}, false, nullptr);
  if (!rows) co_return std::unexpected(rows.error());
  co_return Status{};
}

asio::awaitable<Result<Rows>> Pool::Query(Context ctx, std::string_view sql,
                                          std::span<const Param> params) {
  co_return co_await run(std::move(ctx), sql, params, false, nullptr);
}

asio::awaitable<Result<Rows>> Pool::Query(Context ctx, std::string_view sql,
                                          std::span<const Param> params, QueryOptions options) {
  co_return co_await run(std::move(ctx), sql, params, false, nullptr, std::move(options));
}

asio::awaitable<Result<Rows>> Pool::Exec(Context ctx, std::string_view sql) {
  co_return co_await run(std::move(ctx), sql, {}, true, nullptr);
}

asio::awaitable<Status> Pool::Stream(Context ctx, std::string_view sql,
                                     std::span<const Param> params, RowSink sink) {
  auto done = co_await run(std::move(ctx), sql, params, false, &sink);
  if (!done) co_return std::unexpected(done.error());
  co_return Status{};
}

asio::awaitable<Status> Pool::Stream(Context ctx, std::string_view sql,
                                     std::span<const Param> params, RowSink sink,
                                     QueryOptions options) {
  auto done = co_await run(std::move(ctx), sql, params, false, &sink, std::move(options));
  if (!done) co_return std::unexpected(done.error());
  co_return Status{};
}

asio::awaitable<Result<Rows>> Pool::run(Context ctx, std::string_view sql,
                                        std::span<const Param> params, bool simple, RowSink* sink,
                                        QueryOptions options) {
  auto self = shared_from_this();
  for (int attempt = 0;; ++attempt) {
    auto lease = co_await acquire(ctx);
    if (!lease) co_return std::unexpected(lease.error());
    lease->conn->held = options.hold;
    const auto started = Clock::now();
    Connection::Outcome out = co_await lease->conn->run(ctx, *target_, sql, params, simple, sink,
                                                        options.planEachTime, options.binary);
    if (auto* m = metrics::installed()) m->statement(sql, Clock::now() - started);
    // A connection found dead before the statement left has run nothing (and delivered no row):
    // one more try on another connection keeps a single database restart from failing the caller.
    bool retry = out.deadBeforeSent && lease->reused && attempt == 0;
    giveBack(std::move(lease->conn));
    if (!retry) co_return std::move(out.result);
  }
}

std::string Pool::transactionTimeout() const {
  if (!target_->transactionPooling || target_->statementTimeout.count() <= 0) return {};
  return "SET LOCAL statement_timeout = " + std::to_string(target_->statementTimeout.count());
}

asio::awaitable<Result<Transaction>> Pool::Begin(Context ctx, std::string_view then) {
  auto self = shared_from_this();
  std::string sql = "BEGIN";
  if (std::string timeout = transactionTimeout(); !timeout.empty()) sql += "; " + timeout;
  if (!then.empty()) {
    sql += "; ";
    sql += then;
  }
  for (int attempt = 0;; ++attempt) {
    auto lease = co_await acquire(ctx);
    if (!lease) co_return std::unexpected(lease.error());
    const auto started = Clock::now();
    Connection::Outcome out = co_await lease->conn->run(ctx, *target_, sql, {}, true, nullptr);
    if (auto* m = metrics::installed()) m->statement(sql, Clock::now() - started);
    if (out.result) co_return Transaction(self, std::move(lease->conn));
    // As in run(): nothing was sent over a connection found dead, so one more try is safe. A
    // connection left inside the failed transaction is not reused.
    bool retry = out.deadBeforeSent && lease->reused && attempt == 0;
    giveBack(std::move(lease->conn));
    if (!retry) co_return std::unexpected(std::move(out.result.error()));
  }
}

namespace {
// Each statement of a pipeline, timed as the whole exchange.
void recordSteps(std::span<const Connection::Step> steps, Clock::time_point started) {
  auto* m = metrics::installed();
  if (m == nullptr) return;
  const auto took = Clock::now() - started;
  for (const auto& step : steps) m->statement(step.sql, took);
}
}  // namespace

Transaction Pool::BeginLazily(Opening opening) {
  return Transaction(shared_from_this(), std::move(opening));
}

Transaction::Transaction(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Transaction::Transaction(std::shared_ptr<Pool> pool, Opening opening)
    : pool_(std::move(pool)), opening_(std::move(opening)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      opening_(std::exchange(other.opening_, std::nullopt)),
      beginFailure_(std::move(other.beginFailure_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    opening_ = std::exchange(other.opening_, std::nullopt);
    beginFailure_ = std::move(other.beginFailure_);
  }
  return *this;
}

Transaction::~Transaction() {
  release();
}

void Transaction::release() {
  opening_.reset();
  if (!conn_) return;
  // Inside a transaction the connection is not usable(): the pool closes it.
  pool_->giveBack(std::move(conn_));
  conn_ = nullptr;
}

asio::awaitable<Result<Rows>> Transaction::Query(Context ctx, std::string_view sql,
                                                 std::span<const Param> params, bool binary) {
  if (opening_) co_return co_await begin(std::move(ctx), sql, params, binary);
  if (!conn_) co_return std::unexpected(errTransactionOver());
  auto pool = pool_;
  const auto started = Clock::now();
  Connection::Outcome out =
      co_await conn_->run(ctx, *pool->target_, sql, params, false, nullptr, false, binary);
  if (auto* m = metrics::installed()) m->statement(sql, Clock::now() - started);
  if (!out.result) release();
  co_return std::move(out.result);
}

asio::awaitable<Result<Rows>> Transaction::QueryAndCommit(Context ctx, std::string_view sql,
                                                          std::span<const Param> params,
                                                          bool binary) {
  if (opening_) {
    // COMMIT never travels behind the opening: a caller that left while the opening waited (for
    // a lock, say) would have its statement committed by the server after it left.
    auto rows = co_await begin(ctx, sql, params, binary);
    if (!rows) co_return rows;
    Status committed = co_await Commit(std::move(ctx));
    if (!committed) co_return std::unexpected(committed.error());
    co_return rows;
  }
  if (!conn_) co_return std::unexpected(errTransactionOver());
  auto pool = pool_;
  const Connection::Step steps[] = {{sql, params, binary}, {"COMMIT", {}, false}};
  const auto started = Clock::now();
  Connection::Outcome out = co_await conn_->runPipeline(ctx, *pool->target_, steps, 0);
  recordSteps(steps, started);
  release();
  co_return std::move(out.result);
}

asio::awaitable<Result<Rows>> Transaction::begin(Context ctx, std::string_view sql,
                                                 std::span<const Param> params, bool binary) {
  auto pool = pool_;
  const Opening opening = std::move(*opening_);
  opening_.reset();
  std::vector<Param> openingParams(opening.params.begin(), opening.params.end());
  const std::string timeout = pool->transactionTimeout();
  std::vector<Connection::Step> steps{{"BEGIN", {}, false}};
  if (!timeout.empty()) steps.push_back({timeout, {}, false});
  steps.push_back({opening.sql, openingParams, false});
  const size_t wanted = steps.size();
  steps.push_back({sql, params, binary});

  for (int attempt = 0;; ++attempt) {
    auto lease = co_await pool->acquire(ctx);
    if (!lease) {
      beginFailure_ = lease.error();
      co_return std::unexpected(lease.error());
    }
    const auto started = Clock::now();
    Connection::Outcome out = co_await lease->conn->runPipeline(ctx, *pool->target_, steps, wanted);
    recordSteps(steps, started);
    if (out.result) {
      conn_ = std::move(lease->conn);
      co_return std::move(out.result);
    }
    // As in Pool::Begin: nothing was sent over a connection found dead, so one more try is safe.
    bool retry = out.deadBeforeSent && lease->reused && attempt == 0;
    pool->giveBack(std::move(lease->conn));
    if (!retry) {
      if (out.failedStep < wanted) beginFailure_ = out.result.error();
      co_return std::unexpected(std::move(out.result.error()));
    }
  }
}

asio::awaitable<Status> Transaction::Commit(Context ctx) {
  co_return co_await finish(std::move(ctx), "COMMIT");
}

asio::awaitable<Status> Transaction::Rollback(Context ctx) {
  co_return co_await finish(std::move(ctx), "ROLLBACK");
}

asio::awaitable<Status> Transaction::finish(Context ctx, std::string_view sql) {
  if (!conn_) co_return std::unexpected(errTransactionOver());
  auto pool = pool_;
  const auto started = Clock::now();
  Connection::Outcome out = co_await conn_->run(ctx, *pool->target_, sql, {}, true, nullptr);
  if (auto* m = metrics::installed()) m->statement(sql, Clock::now() - started);
  release();
  if (!out.result) co_return std::unexpected(std::move(out.result.error()));
  co_return Status{};
}

bool Pool::expired(const Connection& conn) const {
  return settings_.maxLifetime.count() > 0 &&
         Clock::now() - conn.createdAt() >= settings_.maxLifetime;
}

bool Pool::roomToOpen() const {
  return settings_.maxOpen == 0 || open_ < settings_.maxOpen;
}

bool Pool::mayOpenNow() const {
  return roomToOpen() && open_ - sinkWaits_ < std::max<size_t>(settings_.maxIdle, 1);
}

void Pool::armGrowth() {
  if (growArmed_ || closed_ || waiters_.empty() || !roomToOpen()) return;
  growArmed_ = true;
  if (!growTimer_) growTimer_ = std::make_unique<asio::steady_timer>(ex_);
  growTimer_->expires_at(lastProgress_ + settings_.growAfter);
  growTimer_->async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // pool closed or being destroyed
    if (auto self = weak.lock()) self->onGrowthDue();
  });
}

void Pool::onGrowthDue() {
  growArmed_ = false;
  if (closed_ || waiters_.empty() || !roomToOpen()) return;
  auto now = Clock::now();
  // Nothing came back for a while (the connections in use are busy with long statements), or
  // some of them have begun waiting for their consumers since the caller queued.
  if (now - lastProgress_ >= settings_.growAfter || mayOpenNow()) {
    ++open_;
    lastProgress_ = now;
    wake(*waiters_.front(), Woken::Slot);
  }
  armGrowth();
}

asio::awaitable<Result<Pool::Lease>> Pool::acquire(const Context& ctx) {
  while (true) {
    if (closed_) co_return std::unexpected(errClosed());
    if (ctx.cancelled()) co_return std::unexpected(errCancelled());
    if (auto conn = takeIdle()) {
      ++inUse_;
      co_return Lease{std::move(conn), true};
    }
    if (mayOpenNow()) {
      ++open_;
      lastProgress_ = Clock::now();
      co_return co_await openInSlot(ctx);
    }

    const auto waitStarted = Clock::now();
    Waiter waiter(ex_, waiters_);
    waiter.position = waiters_.insert(waiters_.end(), &waiter);
    waiter.queued = true;
    armGrowth();
    auto registration = ctx.onCancel([this, &waiter] {
      if (waiter.queued) wake(waiter, Woken::Cancelled);
    });
    error_code ignored;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    registration.reset();
    if (waiter.queued) {  // not woken by the pool: leave the queue before looking again
      waiters_.erase(waiter.position);
      waiter.queued = false;
    }
    if (auto* m = metrics::installed()) m->poolWaited(Clock::now() - waitStarted);

    switch (waiter.why) {
      case Woken::Connection:
        if (ctx.cancelled()) {
          giveBack(std::move(waiter.conn));
          co_return std::unexpected(errCancelled());
        }
        co_return Lease{std::move(waiter.conn), true};
      case Woken::Slot:
        if (closed_ || ctx.cancelled()) {
          releaseSlot();
          co_return std::unexpected(closed_ ? errClosed() : errCancelled());
        }
        co_return co_await openInSlot(ctx);
      case Woken::Closed:
        co_return std::unexpected(errClosed());
      case Woken::Cancelled:
        co_return std::unexpected(errCancelled());
      case Woken::NotYet:
        break;
    }
  }
}

asio::awaitable<Result<Pool::Lease>> Pool::openInSlot(const Context& ctx) {
  auto conn = std::make_shared<Connection>(ex_, Clock::now());
  conn->countSinkWaitsIn(sinkWaits_);  // the pool outlives every statement it runs (each holds it)
  Status connected = co_await conn->connect(ctx, *target_);
  if (!connected) {
    releaseSlot();
    co_return std::unexpected(connected.error());
  }
  if (auto* m = metrics::installed()) m->connectionOpenedToDatabase();
  if (closed_) {
    drop(conn, metrics::CloseReason::PoolClosed);
    co_return std::unexpected(errClosed());
  }
  ++inUse_;
  co_return Lease{std::move(conn), false};
}

std::shared_ptr<Connection> Pool::takeIdle() {
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    unwatchIdle(*conn);
    // The watch may not have run yet for a connection the server has just closed.
    if (expired(*conn)) {
      drop(conn, metrics::CloseReason::Expired);
      continue;
    }
    if (!conn->refresh()) {
      drop(conn, metrics::CloseReason::Broken);
      continue;
    }
    return conn;
  }
  return nullptr;
}

void Pool::giveBack(std::shared_ptr<Connection> conn) {
  if (conn->abandoned() && !closed_) {
    draining_.push_back(conn);
    asio::co_spawn(ex_, drainThenDrop(std::move(conn)), asio::detached);
    return;
  }
  conn->held.reset();
  --inUse_;
  lastProgress_ = Clock::now();
  // A completed exchange leaves nothing unread; whatever the server sends later is seen by the
  // idle watch or by the check when the connection is taken again.
  if (closed_ || !conn->usable() || expired(*conn)) {
    drop(conn, closed_           ? metrics::CloseReason::PoolClosed
               : !conn->usable() ? metrics::CloseReason::Broken
                                 : metrics::CloseReason::Expired);
    return;
  }
  if (!waiters_.empty()) {
    ++inUse_;
    wake(*waiters_.front(), Woken::Connection, std::move(conn));
    return;
  }
  if (idle_.size() >= settings_.maxIdle) {
    drop(conn, metrics::CloseReason::IdleLimit);
    return;
  }
  idle_.push_back(conn);
  watchIdle(conn);
}

asio::awaitable<void> Pool::drainThenDrop(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  // The statement timeout ends most statements; one that does not look at it while it works
  // through one row (a long pattern match) ends with that row.
  const std::chrono::milliseconds limit = target_->statementTimeout.count() > 0
                                              ? target_->statementTimeout + kDrainMargin
                                              : kDrainWithoutTimeout;
  co_await conn->drain(limit);
  conn->held.reset();
  std::erase(draining_, conn);
  --inUse_;
  lastProgress_ = Clock::now();
  // Cancelled mid-answer: its state is unknown (a late cancel request could still reach it).
  drop(conn, closed_ ? metrics::CloseReason::PoolClosed : metrics::CloseReason::Broken);
}

void Pool::wake(Waiter& waiter, Woken why, std::shared_ptr<Connection> conn) {
  waiters_.erase(waiter.position);
  waiter.queued = false;
  waiter.why = why;
  waiter.conn = std::move(conn);
  waiter.timer.cancel();
}

void Pool::drop(const std::shared_ptr<Connection>& conn, metrics::CloseReason why) {
  if (auto* m = metrics::installed()) m->connectionClosedToDatabase(why);
  conn->held.reset();
  conn->close();
  releaseSlot();
}

void Pool::releaseSlot() {
  --open_;
  if (closed_ || waiters_.empty()) return;
  if (!mayOpenNow()) {
    armGrowth();
    return;
  }
  ++open_;
  wake(*waiters_.front(), Woken::Slot);
}

void Pool::watchIdle(const std::shared_ptr<Connection>& conn) {
  uint64_t generation = ++conn->watchGeneration;
  // Idle, the server has nothing to say; readable means it closed the connection (terminated
  // backend, restart) or sent something unprompted worth a look. Asio re-arms the descriptor for
  // the wait, which reports data that arrived before it started.
  conn->socket().async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak = weak_from_this(), conn, generation](const error_code&) {
                              if (conn->watchGeneration != generation)
                                return;  // left the idle set meanwhile
                              if (auto self = weak.lock()) self->onIdleReadable(conn);
                            });
}

void Pool::unwatchIdle(Connection& conn) {
  ++conn.watchGeneration;
  error_code ignored;
  conn.socket().cancel(ignored);
}

void Pool::onIdleReadable(const std::shared_ptr<Connection>& conn) {
  if (conn->refresh() && !closed_) {
    watchIdle(conn);
    return;
  }
  auto it = std::find(idle_.begin(), idle_.end(), conn);
  if (it == idle_.end()) return;
  idle_.erase(it);
  unwatchIdle(*conn);
  drop(conn, closed_ ? metrics::CloseReason::PoolClosed : metrics::CloseReason::Broken);
}

void Pool::Close() {
  if (closed_) return;
  closed_ = true;
  growTimer_.reset();  // a pending wait ends as aborted
  auto idle = std::move(idle_);
  idle_.clear();
  for (auto& conn : idle) {
    unwatchIdle(*conn);
    drop(conn, metrics::CloseReason::PoolClosed);
  }
  while (!waiters_.empty()) wake(*waiters_.front(), Woken::Closed);
  for (auto& conn : draining_) conn->stopDrain();
}

}  // namespace quillery::pg

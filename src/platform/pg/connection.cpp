#include "platform/pg/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "platform/metrics/metrics.hpp"
#include "platform/pg/error_text.hpp"

namespace quillery::pg::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using WaitType = asio::posix::stream_descriptor::wait_type;

namespace {

// Declared type of a parameter sent in binary form: text (pg_type oid 25).
constexpr Oid kTextOid = 25;

// How the sessions the pool opens itself plan statements that have parameters: once, for any
// values (Connection::connect); and the statements that lift it around one planned for its values
// and put it back (Connection::run).
constexpr std::string_view kGenericPlans = "plan_cache_mode=force_generic_plan";
constexpr std::string_view kLiftGenericPlans = "SET plan_cache_mode = force_custom_plan";
constexpr std::string_view kRestoreGenericPlans = "SET plan_cache_mode = force_generic_plan";

// Notices ("extension already exists, skipping", a FATAL arriving on an idle connection) would
// otherwise be printed by libpq on standard error, outside the log format.
void ignoreNotice(void*, const char*) {}

struct PGresultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultFree>;

// Counts a statement as waiting for its sink while it lives (Connection::countSinkWaitsIn).
struct SinkWait {
  size_t* counter;
  explicit SinkWait(size_t* c) : counter(c) {
    if (counter != nullptr) ++*counter;
  }
  ~SinkWait() {
    if (counter != nullptr) --*counter;
  }
  SinkWait(const SinkWait&) = delete;
  SinkWait& operator=(const SinkWait&) = delete;
};

// Cancels the socket waits of one operation when its context is cancelled.
struct CancelWatch {
  bool fired = false;
  Context::Registration registration;

  void arm(const Context& ctx, asio::posix::stream_descriptor& socket) {
    registration = ctx.onCancel([this, &socket] {
      fired = true;
      error_code ignored;
      socket.cancel(ignored);
    });
  }
};

}  // namespace

// A statement's parameters as libpq takes them. Text parameters NUL-terminated, one after another
// in a single buffer sized up front, so that the pointers into it stay valid; libpq copies them
// when the statement is queued.
struct Connection::Encoded {
  std::string texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
  bool anyTyped = false;

  explicit Encoded(std::span<const Param> params)
      : values(params.size(), nullptr),
        lengths(params.size(), 0),
        formats(params.size(), 0),
        types(params.size(), 0) {
    size_t bytes = 0;
    for (const Param& p : params) bytes += p ? p->size() + 1 : 0;
    texts.reserve(bytes);
    for (size_t i = 0; i < params.size(); ++i) {
      if (!params[i]) continue;
      std::string_view p = *params[i];
      if (p.find('\0') != std::string_view::npos) {
        // Sent whole, in binary form, declared as text: the server then checks it as text and
        // refuses the byte 0 (invalid byte sequence for UTF8). Left untyped, binary input would
        // be read as the inferred type's binary form (4 bytes as an int4, 16 as a uuid).
        values[i] = p.data();
        lengths[i] = static_cast<int>(p.size());
        formats[i] = 1;
        types[i] = kTextOid;
        anyTyped = true;
        continue;
      }
      values[i] = texts.data() + texts.size();
      texts.append(p);
      texts.push_back('\0');
    }
  }

  int count() const { return static_cast<int>(values.size()); }
  // A declared parameter type would not match the statement as prepared: such a call goes
  // unnamed. So does every statement behind a transaction pooler, where the next exchange may
  // meet a server connection that never saw the preparation.
  bool preparable(const Target& target) const { return !anyTyped && !target.transactionPooling; }
};

namespace {

// A failed result's error: its SQLSTATE kept, the password masked out of its text.
Error failedResult(const PGresult* r, const Target& target) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return Error(ErrorKind::Database, hidePassword(resultErrorText(r), target.password),
               state != nullptr ? state : "");
}

asio::awaitable<error_code> waitFor(asio::posix::stream_descriptor& socket, WaitType what) {
  error_code ec;
  co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, std::chrono::steady_clock::time_point now)
    : socket_(std::move(ex)), createdAt_(now) {}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (socket_.is_open()) socket_.release();
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  broken_ = true;
}

Error Connection::connectionError(const Target& target, std::string_view fallback) const {
  std::string text = conn_ != nullptr ? foldErrorText(PQerrorMessage(conn_)) : std::string();
  if (text.empty()) text = fallback;
  return Error(ErrorKind::Database, hidePassword(std::move(text), target.password));
}

Status Connection::wrapSocket(const Target& target) {
  if (socket_.is_open()) socket_.release();
  int fd = PQsocket(conn_);
  if (fd < 0) return std::unexpected(connectionError(target, "connection has no socket"));
  error_code ec;
  socket_.assign(fd, ec);
  if (ec) return std::unexpected(Error("cannot watch the connection's socket: " + ec.message()));
  return {};
}

asio::awaitable<Status> Connection::connect(const Context& ctx, const Target& target) {
  if (ctx.cancelled()) co_return std::unexpected(errCancelled());
  // The caller's string is expanded in place of dbname; the keywords after it override whatever
  // it says, so every session speaks UTF-8, renders timestamps in ISO form and bounds the time of
  // each statement. Behind a transaction pooler, which refuses server options, the date style
  // travels as a startup parameter of its own (PGDATESTYLE, set by the pool) and the statement
  // timeout is set in each transaction the pool begins (Pool::Begin); statements standing alone
  // are bounded there by the server's own setting for the role.
  //
  // A prepared statement keeps one plan for all its values (kGenericPlans): left to choose, the
  // server plans it afresh for each run whenever the values' estimates favour that, which for a
  // user with a long history is every run, and planning costs more than running the statements
  // that stop at their LIMIT. Unprepared behind a pooler, every statement is planned for its values.
  std::string options = "-c datestyle=ISO,MDY -c ";
  options += kGenericPlans;
  if (target.statementTimeout.count() > 0) {
    options += " -c statement_timeout=" + std::to_string(target.statementTimeout.count());
  }
  const char* const keywords[] = {"dbname", "client_encoding", "options", nullptr};
  const char* const pooledKeywords[] = {"dbname", "client_encoding", nullptr};
  const char* const values[] = {target.conninfo.c_str(), "UTF8", options.c_str(), nullptr};
  conn_ = PQconnectStartParams(target.transactionPooling ? pooledKeywords : keywords, values, 1);
  if (conn_ == nullptr) co_return std::unexpected(Error("out of memory opening a connection"));
  PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    Error err = connectionError(target, "connection failed");
    close();
    co_return std::unexpected(err);
  }

  CancelWatch cancel;
  cancel.arm(ctx, socket_);
  // The whole attempt, every address libpq tries included, has one deadline. The timer's handler
  // may already be queued when this coroutine ends: it looks at the shared state first.
  struct Deadline {
    bool timedOut = false;
    bool over = false;
  };
  auto limit = std::make_shared<Deadline>();
  struct EndGuard {
    Deadline& d;
    ~EndGuard() { d.over = true; }
  } endGuard{*limit};
  asio::steady_timer deadline(socket_.get_executor());
  if (target.connectTimeout.count() > 0) {
    deadline.expires_after(target.connectTimeout);
    deadline.async_wait([this, limit](const error_code& ec) {
      if (ec || limit->over) return;
      limit->timedOut = true;
      error_code ignored;
      socket_.cancel(ignored);
    });
  }
  // Before the first poll, libpq wants the socket writable.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (limit->timedOut) {
      close();
      co_return std::unexpected(Error(ErrorKind::Database, "timeout expired"));
    }
    if (state == PGRES_POLLING_FAILED) {
      Error err = connectionError(target, "connection failed");
      close();
      co_return std::unexpected(err);
    }
    if (auto wrapped = wrapSocket(target); !wrapped) {
      close();
      co_return std::unexpected(wrapped.error());
    }
    // A failed wait needs no handling of its own: the next poll reports what went wrong.
    co_await waitFor(socket_,
                     state == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write);
    if (cancel.fired) {
      close();
      co_return std::unexpected(errCancelled());
    }
    if (limit->timedOut) continue;
    state = PQconnectPoll(conn_);
  }
  deadline.cancel();
  if (auto wrapped = wrapSocket(target); !wrapped) {
    close();
    co_return std::unexpected(wrapped.error());
  }
  if (PQsetnonblocking(conn_, 1) != 0) {
    Error err = connectionError(target, "cannot make the connection non-blocking");
    close();
    co_return std::unexpected(err);
  }
  broken_ = false;
  co_return Status{};
}

void Connection::requestCancel() {
  PGcancel* request = PQgetCancel(conn_);
  if (request == nullptr) return;
  // The connection itself is dropped by the caller, so nothing waits for the outcome.
  sendCancel(request);
  if (auto* m = metrics::installed()) m->statementCancelled();
}

asio::awaitable<void> Connection::drain(std::chrono::milliseconds limit) {
  if (!abandoned_ || conn_ == nullptr) co_return;
  abandoned_ = false;
  // As in connect(): the timer's handler may already be queued when this coroutine ends.
  auto timedOut = std::make_shared<bool>(false);
  auto over = std::make_shared<bool>(false);
  struct EndGuard {
    bool& over;
    ~EndGuard() { over = true; }
  } endGuard{*over};
  asio::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(limit);
  deadline.async_wait([this, timedOut, over](const error_code& ec) {
    if (ec || *over) return;
    *timedOut = true;
    error_code ignored;
    socket_.cancel(ignored);
  });
  while (!drainStopped_ && !*timedOut) {
    // A statement given up on before it was all sent is never answered: nothing to wait for.
    if (PQflush(conn_) != 0) break;
    if (PQconsumeInput(conn_) == 0) break;
    bool ended = false;
    // A pipeline's answer ends at its sync result; a null result only ends one of its steps.
    const bool pipelined = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
    int nulls = 0;
    while (PQisBusy(conn_) == 0) {
      ResultPtr r(PQgetResult(conn_));
      if (!r) {
        if (pipelined && ++nulls < 64) continue;
        ended = true;
        break;
      }
      const ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_PIPELINE_SYNC || st == PGRES_COPY_IN || st == PGRES_COPY_OUT ||
          st == PGRES_COPY_BOTH) {
        ended = true;  // nothing more will come that could be read here
        break;
      }
    }
    if (ended) break;
    error_code ec = co_await waitFor(socket_, WaitType::wait_read);
    if (ec && ec != asio::error::operation_aborted) break;
  }
  deadline.cancel();
}

void Connection::stopDrain() {
  drainStopped_ = true;
  error_code ignored;
  if (socket_.is_open()) socket_.cancel(ignored);
}

bool Connection::usable() const {
  return !broken_ && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE && PQisBusy(conn_) == 0 &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

bool Connection::sessionInUtc() const {
  if (conn_ == nullptr) return false;
  const char* zone = PQparameterStatus(conn_, "TimeZone");
  if (zone == nullptr) return false;
  // The names the zone database gives a zone that has always been UTC, as the server reports
  // them. Anything else, a POSIX string such as "UTC0" or a fixed "Etc/GMT+0" included, keeps the
  // text format: a name missing here costs speed, one wrongly present would cost correct offsets.
  static constexpr std::string_view kUtc[] = {
      "UTC",  "Etc/UTC",  "UCT",       "Etc/UCT",       "GMT",       "Etc/GMT",
      "Zulu", "Etc/Zulu", "Universal", "Etc/Universal", "Greenwich", "Etc/Greenwich"};
  const std::string_view name(zone);
  for (std::string_view utc : kUtc) {
    if (name == utc) return true;
  }
  return false;
}

bool Connection::readableNow() const {
  if (conn_ == nullptr || PQsocket(conn_) < 0) return false;
  pollfd p{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

bool Connection::refresh() {
  if (broken_ || conn_ == nullptr) return false;
  // A terminated backend sends its farewell message and then closes: libpq takes one read for
  // each, and only the second, reading the end of the stream, turns the status bad. The bound
  // only guards against a server that keeps talking.
  for (int reads = 0; reads < 16 && readableNow(); ++reads) {
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      break;
    }
  }
  return usable();
}

asio::awaitable<Connection::Outcome> Connection::run(const Context& ctx, const Target& target,
                                                     std::string_view sql,
                                                     std::span<const Param> params, bool simple,
                                                     RowSink* sink, bool planEachTime,
                                                     bool binary) {
  if (ctx.cancelled()) co_return Outcome{std::unexpected(errCancelled())};
  if (simple) sink = nullptr;  // rows one at a time only for a single statement
  // libpq reads statements and text parameters as C strings: a byte 0 would cut them short
  // without a word.
  if (sql.find('\0') != std::string_view::npos) {
    co_return Outcome{std::unexpected(Error("statement text contains a NUL byte"))};
  }
  if (!simple && params.size() > 65535) {
    co_return Outcome{std::unexpected(Error("too many statement parameters"))};
  }

  if (!simple && planEachTime && sink == nullptr && !target.transactionPooling) {
    // The session keeps generic plans even for statements it does not prepare: this one is
    // planned for its values by lifting that around it, in the same round trip. Should it fail,
    // the server undoes the first SET with it (the steps before the sync are one transaction).
    const Step steps[] = {
        {kLiftGenericPlans, {}}, {sql, params, binary, true}, {kRestoreGenericPlans, {}}};
    co_return co_await runPipeline(ctx, target, steps, 1);
  }

  int sent = 0;
  if (simple) {
    const std::string statement(sql);
    sent = PQsendQuery(conn_, statement.c_str());
  } else {
    Encoded form(params);
    const std::string* name = nullptr;
    if (form.preparable(target) && !planEachTime) {
      if (auto failed = co_await prepare(ctx, target, sql, form.count(), name))
        co_return std::move(*failed);
    }
    sent = send(sql, name, form, binary);
  }
  if (sent == 0) {
    Outcome out{std::unexpected(connectionError(target, "cannot send the statement"))};
    out.deadBeforeSent = PQstatus(conn_) != CONNECTION_OK;
    broken_ = true;
    co_return out;
  }
  // Right after sending and before any result is asked for, or libpq refuses it. Without it,
  // libpq would hold every row of the answer before handing out the first.
  if (sink != nullptr && PQsetSingleRowMode(conn_) == 0) {
    broken_ = true;
    co_return Outcome{std::unexpected(Error("cannot deliver rows one at a time"))};
  }
  co_return co_await exchange(ctx, target, sink);
}

int Connection::send(std::string_view sql, const std::string* name, const Encoded& form,
                     bool binary) {
  // Decided at every send, right before it: a SET TimeZone on the session changes what the text
  // form of a timestamptz carries, and so whether the binary form reads as the same.
  const int resultFormat = binary && sessionInUtc() ? 1 : 0;
  if (name != nullptr) {
    return PQsendQueryPrepared(conn_, name->c_str(), form.count(), form.values.data(),
                               form.lengths.data(), form.formats.data(), resultFormat);
  }
  const std::string statement(sql);
  return PQsendQueryParams(conn_, statement.c_str(), form.count(),
                           form.anyTyped ? form.types.data() : nullptr, form.values.data(),
                           form.lengths.data(), form.formats.data(), resultFormat);
}

asio::awaitable<std::optional<Connection::Outcome>> Connection::prepare(const Context& ctx,
                                                                        const Target& target,
                                                                        std::string_view sql,
                                                                        int nParams,
                                                                        const std::string*& name) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    name = &it->second;
    co_return std::nullopt;
  }
  if (prepared_.size() >= kMaxPrepared) co_return std::nullopt;
  std::string statementName = "q" + std::to_string(prepared_.size() + 1);
  const std::string statement(sql);
  if (PQsendPrepare(conn_, statementName.c_str(), statement.c_str(), nParams, nullptr) == 0) {
    Outcome out{std::unexpected(connectionError(target, "cannot send the statement"))};
    out.deadBeforeSent = PQstatus(conn_) != CONNECTION_OK;
    broken_ = true;
    co_return out;
  }
  Outcome prepared = co_await exchange(ctx, target);
  if (!prepared.result) co_return prepared;
  auto [it, inserted] = prepared_.emplace(statement, std::move(statementName));
  name = &it->second;
  co_return std::nullopt;
}

Connection::Outcome Connection::abandon(Error why) {
  requestCancel();
  broken_ = true;
  abandoned_ = true;
  return Outcome{std::unexpected(std::move(why))};
}

asio::awaitable<std::optional<Connection::Outcome>> Connection::flushAll(const Target& target,
                                                                         const bool& cancelled) {
  while (true) {
    int flushed = PQflush(conn_);
    if (flushed == 0) co_return std::nullopt;
    if (flushed < 0) {
      Outcome out{std::unexpected(connectionError(target, "cannot send the statement"))};
      out.deadBeforeSent = true;
      broken_ = true;
      co_return out;
    }
    error_code ec = co_await waitFor(socket_, WaitType::wait_write);
    if (cancelled) co_return abandon(errCancelled());
    if (ec && ec != asio::error::operation_aborted) {
      broken_ = true;
      co_return Outcome{std::unexpected(Error("waiting to send the statement: " + ec.message()))};
    }
  }
}

asio::awaitable<Connection::Outcome> Connection::exchange(const Context& ctx, const Target& target,
                                                          RowSink* sink) {
  CancelWatch cancel;
  cancel.arm(ctx, socket_);
  // Stops the statement where it stands: the server is asked to cancel it, and the rest of its
  // answer is never read, so the connection cannot be reused.
  auto cancelled = [&]() -> Outcome { return abandon(errCancelled()); };

  // Everything queued must reach the server before waiting for its answer.
  if (auto failed = co_await flushAll(target, cancel.fired)) co_return std::move(*failed);

  // Collect every result; the statement's outcome is the last one, or the first failure.
  ResultPtr last;
  std::optional<Error> failure;
  while (true) {
    bool lost = PQconsumeInput(conn_) == 0;
    while (PQisBusy(conn_) == 0) {
      ResultPtr r(PQgetResult(conn_));
      if (!r) {
        if (lost && !failure) failure = connectionError(target, "connection lost");
        if (failure) {
          if (lost) broken_ = true;
          co_return Outcome{std::unexpected(*failure)};
        }
        co_return Outcome{Rows(last.release())};
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE: {
          if (sink == nullptr) break;  // single-row mode is only ever asked for with a sink
          // The next read from the server waits for the sink: a slow consumer leaves the rest of
          // the answer in the server's socket, not in memory here. (No co_await inside ?: here:
          // g++ 12 destroys the awaited result twice there.)
          const Rows row(r.release());
          Status taken;
          {
            const SinkWait waiting(sinkWaits_);
            taken = co_await (*sink)(row);
          }
          if (cancel.fired) co_return cancelled();
          if (!taken) co_return abandon(taken.error());
          break;
        }
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          last = std::move(r);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // The connection would stay in the copy sub-protocol.
          broken_ = true;
          co_return Outcome{std::unexpected(Error("COPY statements are not supported"))};
        default:
          if (!failure) failure = failedResult(r.get(), target);
          break;
      }
    }
    if (lost) {
      broken_ = true;
      co_return Outcome{
          std::unexpected(failure ? *failure : connectionError(target, "connection lost"))};
    }
    // libpq may leave part of a large answer in the socket. The wait still sees it: Asio re-arms
    // the descriptor for every wait, and re-arming reports data that is already there.
    error_code ec = co_await waitFor(socket_, WaitType::wait_read);
    if (cancel.fired) co_return cancelled();
    if (ec && ec != asio::error::operation_aborted) {
      broken_ = true;
      co_return Outcome{std::unexpected(Error("waiting for the server: " + ec.message()))};
    }
  }
}

asio::awaitable<Connection::Outcome> Connection::runPipeline(const Context& ctx,
                                                             const Target& target,
                                                             std::span<const Step> steps,
                                                             size_t wanted) {
  if (ctx.cancelled()) co_return Outcome{std::unexpected(errCancelled())};
  std::vector<Encoded> forms;
  forms.reserve(steps.size());
  for (const Step& step : steps) {
    if (step.sql.find('\0') != std::string_view::npos) {
      co_return Outcome{std::unexpected(Error("statement text contains a NUL byte"))};
    }
    if (step.params.size() > 65535) {
      co_return Outcome{std::unexpected(Error("too many statement parameters"))};
    }
    forms.emplace_back(step.params);
  }
  // Statements new to this connection are prepared first, each in an exchange of its own (once
  // per connection), so that the pipeline itself only executes. A statement without parameters
  // (BEGIN, COMMIT) costs the server no more unnamed than by name.
  std::vector<const std::string*> names(steps.size(), nullptr);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (forms[i].count() == 0 || !forms[i].preparable(target) || steps[i].planEachTime) continue;
    if (auto failed = co_await prepare(ctx, target, steps[i].sql, forms[i].count(), names[i])) {
      failed->failedStep = i;
      co_return std::move(*failed);
    }
  }
  if (PQenterPipelineMode(conn_) == 0) {
    broken_ = true;
    Outcome out{std::unexpected(connectionError(target, "cannot send the statements together"))};
    out.deadBeforeSent = PQstatus(conn_) != CONNECTION_OK;
    co_return out;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    if (send(steps[i].sql, names[i], forms[i], steps[i].binary) == 0) {
      Outcome out{std::unexpected(connectionError(target, "cannot send the statement"))};
      out.deadBeforeSent = PQstatus(conn_) != CONNECTION_OK;
      broken_ = true;
      co_return out;
    }
  }
  if (PQpipelineSync(conn_) == 0) {
    Outcome out{std::unexpected(connectionError(target, "cannot send the statement"))};
    out.deadBeforeSent = PQstatus(conn_) != CONNECTION_OK;
    broken_ = true;
    co_return out;
  }

  CancelWatch cancel;
  cancel.arm(ctx, socket_);
  if (auto failed = co_await flushAll(target, cancel.fired)) co_return std::move(*failed);

  // The results come step after step, each step's ended by a null result, and the pipeline's by
  // its sync result. After a failure the server skips the rest up to the sync, and says so for
  // each step it skipped.
  size_t step = 0;
  ResultPtr kept;
  std::optional<Error> failure;
  size_t failedStep = steps.size();
  while (true) {
    const bool lost = PQconsumeInput(conn_) == 0;
    while (PQisBusy(conn_) == 0) {
      ResultPtr r(PQgetResult(conn_));
      if (!r) {
        // More ends of steps than steps: libpq has nothing more to give.
        if (++step > steps.size()) break;
        continue;
      }
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC: {
          if (PQexitPipelineMode(conn_) == 0) broken_ = true;
          Outcome out =
              failure ? Outcome{std::unexpected(*failure)} : Outcome{Rows(kept.release())};
          out.failedStep = failedStep;
          co_return out;
        }
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          if (step == wanted) kept = std::move(r);
          break;
        case PGRES_PIPELINE_ABORTED:
          break;  // skipped after the failure already recorded
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          co_return Outcome{std::unexpected(Error("COPY statements are not supported"))};
        default:
          if (!failure) {
            failure = failedResult(r.get(), target);
            failedStep = std::min(step, steps.size() - 1);
          }
          break;
      }
      if (step > steps.size()) break;
    }
    if (lost || step > steps.size()) {
      // The sync never came: whatever the server did after the last result read is unknown.
      broken_ = true;
      Outcome out{std::unexpected(failure ? *failure : connectionError(target, "connection lost"))};
      out.failedStep = failure ? failedStep : std::min(step, steps.size() - 1);
      co_return out;
    }
    error_code ec = co_await waitFor(socket_, WaitType::wait_read);
    if (cancel.fired) co_return abandon(errCancelled());
    if (ec && ec != asio::error::operation_aborted) {
      broken_ = true;
      co_return Outcome{std::unexpected(Error("waiting for the server: " + ec.message()))};
    }
  }
}

}  // namespace quillery::pg::detail

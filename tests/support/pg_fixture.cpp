/*
 * Gives each database test a PostgreSQL database of its own, with helpers to query it and to wait
 * for things to happen. The fixture takes an admin connection from the environment, creates a
 * uniquely named database through it and drops that database at tear-down; without the variable
 * the test is skipped. runSql connects anew for each call, while a Session keeps one connection,
 * so a transaction and its locks can span several calls.
 */
#include "support/pg_fixture.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quillery::testsupport {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

std::string trimmed(const char* text) {
  // Accepts null as empty text, and cuts the newline that libpq puts at the end of its messages.
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Unique across the processes of one test run and across runs: pid, time and a counter.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Only lower-case letters, digits and underscores, so the name can go into SQL unquoted. The
  // counter separates names made within the same microsecond.
  return "quillery_t" + std::to_string(getpid()) + "_" + std::to_string(micros % 1000000000) + "_" +
         std::to_string(counter++);
}

}  // namespace

std::optional<std::string> adminConnString() {
  const char* v = std::getenv("QUILLERY_TEST_PG");
  // A variable that is set but empty counts as not set.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string withDatabase(std::string_view conninfo, std::string_view dbname) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!conninfo.starts_with(scheme)) continue;
    size_t authority = scheme.size();
    size_t query = conninfo.find('?', authority);
    size_t path = conninfo.find('/', authority);
    if (path != std::string_view::npos && query != std::string_view::npos && path > query) {
      path = std::string_view::npos;
    }
    // Cuts at the old database name, else at the parameters, else keeps the whole text when both
    // are absent.
    std::string out(conninfo.substr(0, path != std::string_view::npos ? path : query));
    out += "/";
    out += dbname;
    if (query != std::string_view::npos) out += conninfo.substr(query);
    return out;
  }
  // In key=value form the last setting of a keyword wins.
  return std::string(conninfo) + " dbname=" + std::string(dbname);
}

std::vector<SqlRow> runSql(const std::string& conninfo, std::string_view sql, std::string* error) {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(conninfo.c_str()));
  auto fail = [&](std::string message) {
    // With `error` given, the caller handles the failure and the test goes on; without it the
    // failure is charged to the test. Either way the result is empty, as it also is for a
    // statement that returns no rows.
    if (error != nullptr) {
      *error = std::move(message);
    } else {
      ADD_FAILURE() << "SQL failed: " << sql << "\n  " << message;
    }
    return std::vector<SqlRow>{};
  };
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(trimmed(PQerrorMessage(conn.get())));
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(conn.get(), std::string(sql).c_str()));
  auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return fail(trimmed(PQresultErrorMessage(res.get())));
  }
  std::vector<SqlRow> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    SqlRow row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                     static_cast<size_t>(PQgetlength(res.get(), r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  // Cleared on success, so an empty string means success even if the caller reuses the variable.
  if (error != nullptr) error->clear();
  return rows;
}

std::optional<std::string> sqlValue(const std::string& conninfo, std::string_view sql) {
  auto rows = runSql(conninfo, sql);
  // No value can mean no row, an SQL NULL or a failed statement; the last has already been
  // reported as a test failure.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

Session::Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot open a session: " << trimmed(PQerrorMessage(conn_));
  }
}

Session::~Session() {
  // Disconnecting makes the server roll back a transaction left open and release its locks.
  PQfinish(conn_);
}

std::vector<SqlRow> Session::exec(std::string_view sql) {
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(conn_, std::string(sql).c_str()));
  auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << "\n  " << trimmed(PQresultErrorMessage(res.get()));
    return {};
  }
  std::vector<SqlRow> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    SqlRow row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                     static_cast<size_t>(PQgetlength(res.get(), r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int lockWaiters(const std::string& adminConnString, std::string_view dbname) {
  // Gives -1 when the query yields no value, so a failed query is not mistaken for "nobody is
  // waiting".
  return std::stoi(sqlValue(adminConnString,
                            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                            "AND datname = '" +
                                std::string(dbname) + "'")
                       .value_or("-1"));
}

TempDatabase::TempDatabase(const std::string& adminConnString)
    : admin_(adminConnString), name_(uniqueName()) {
  std::string error;
  runSql(admin_, "CREATE DATABASE " + name_, &error);
  if (!error.empty()) {
    ADD_FAILURE() << "cannot create the test database " << name_ << ": " << error;
    // `url_` stays empty, which tells SetUp to fail the test and the destructor that there is
    // nothing to drop.
    return;
  }
  url_ = withDatabase(admin_, name_);
}

TempDatabase::~TempDatabase() {
  if (url_.empty()) return;
  std::string error;
  // FORCE ends connections still open to the database, which would otherwise make the drop fail.
  runSql(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", &error);
  if (!error.empty()) ADD_FAILURE() << "cannot drop the test database " << name_ << ": " << error;
}

void PgTest::SetUp() {
  auto admin = adminConnString();
  // Returns from SetUp at once and leaves `db_` null, which TearDown can reset without harm.
  if (!admin) GTEST_SKIP() << "QUILLERY_TEST_PG is not set (scripts/pg-local.sh env)";
  db_ = std::make_unique<TempDatabase>(*admin);
  if (db_->url().empty()) GTEST_FAIL() << "no test database";
}

void PgTest::TearDown() {
  db_.reset();
}

bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time limit, so one that already holds succeeds even with a
  // limit of zero.
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // An io_context that ran out of work stays stopped, and would run no handler added since until
    // it is restarted.
    if (io.stopped()) io.restart();
    // Bounded steps, so a condition that turns true outside the io_context (a server-side
    // change polled by `done`) is seen too.
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                              std::chrono::milliseconds(20));
    if (io.run_one_for(step) == 0 && io.stopped()) {
      // Out of work: nothing will change inside the io_context; wait a little for outside.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace quillery::testsupport

#pragma once
// Test support for code that talks to PostgreSQL: a fresh database per test fixture, blocking
// admin statements, and running io_context coroutines to completion.
//
// The admin connection string comes from the environment variable QUILLERY_TEST_PG
// (`scripts/pg-local.sh env` prints it); tests that need a database skip when it is unset.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;  // libpq's PGconn

namespace quillery::testsupport {

// The admin connection string, or nothing when the environment does not name one.
std::optional<std::string> adminConnString();

// `conninfo` (URL or key=value) with its database replaced by `dbname`.
std::string withDatabase(std::string_view conninfo, std::string_view dbname);

using SqlRow = std::vector<std::optional<std::string>>;

// Runs `sql` with blocking libpq on a connection of its own. A failure fails the running test
// (ADD_FAILURE) and yields no rows; `error`, when given, receives the server's message instead.
std::vector<SqlRow> runSql(const std::string& conninfo, std::string_view sql,
                           std::string* error = nullptr);
// The first column of the first row, or nothing.
std::optional<std::string> sqlValue(const std::string& conninfo, std::string_view sql);

// A blocking connection of its own that keeps its session between statements: another writer
// holding a transaction, and its locks, open while the code under test runs.
class Session {
 public:
  explicit Session(const std::string& conninfo);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `sql` (several statements may be separated by ';'); a failure fails the running test.
  std::vector<SqlRow> exec(std::string_view sql);

 private:
  ::pg_conn* conn_ = nullptr;
};

// How many backends connected to `dbname` wait for a lock (row, table or advisory) right now.
int lockWaiters(const std::string& adminConnString, std::string_view dbname);

// A database created for one fixture under a unique name and dropped (WITH (FORCE), so
// connections still open do not stop it) when the object goes away.
class TempDatabase {
 public:
  // Creates the database; on failure url() is empty and the running test has failed.
  explicit TempDatabase(const std::string& adminConnString);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Connection string for the new database (the admin one with its database replaced).
  const std::string& url() const { return url_; }
  const std::string& adminUrl() const { return admin_; }

 private:
  std::string admin_;
  std::string name_;
  std::string url_;
};

// Base fixture: a fresh database for every test, skipped without QUILLERY_TEST_PG.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& dbUrl() const { return db_->url(); }
  const std::string& adminUrl() const { return db_->adminUrl(); }
  const std::string& dbName() const { return db_->name(); }

  std::unique_ptr<TempDatabase> db_;
};

// Runs the io_context until `task` completes and returns its value. Handlers of other work
// (idle-connection watches, for one) may keep the context busy; they are run along the way, not
// waited for.
template <class T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  if (io.stopped()) io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("RunSync: the io_context ran out of work first");
  return std::move(*result);
}

// Runs the io_context until `done()` holds or `limit` has passed; returns `done()`.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quillery::testsupport

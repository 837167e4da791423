#pragma once
// Shared ground for the store's tests against a real PostgreSQL: a fresh database per test, stores
// built on a private io_context, blocking SQL on the side, and the log lines the store writes.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/error/error.hpp"
#include "store/store.hpp"
#include "support/pg_fixture.hpp"

namespace quillery::storetest {

// Everything written to standard error (fd 2) while the object lives goes to a temporary file
// instead; it is copied to the real standard error when the object goes away, so a failing test
// still shows its log.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  // The message part of every log line ("[quillery] ..."), in order; other lines are left out.
  std::vector<std::string> messages() const;
  // Messages that begin with `prefix`.
  std::vector<std::string> messagesStartingWith(std::string_view prefix) const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

template <class T>
std::optional<Error> errorOf(const std::expected<T, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// True when `text` has the form the database gives a UUID: 36 lower-case hex digits and dashes.
bool isCanonicalUuid(std::string_view text);

// A memory with the fields the store needs; everything else left at its zero value.
model::MemoryEntry memory(std::string userID, std::string content, int64_t priority = 1,
                          int64_t importance = 5);

class StoreTest : public testsupport::PgTest {
 protected:
  // Long enough that the background pass never runs during a test that does not ask for it.
  static constexpr std::chrono::milliseconds kNoPass = std::chrono::hours(1);
  static constexpr std::chrono::milliseconds kShortPass = std::chrono::milliseconds(200);

  void TearDown() override;

  // NewStore on this test's io_context; the store is closed when the test ends.
  std::shared_ptr<store::Store> newStore(const std::string& url,
                                         std::chrono::milliseconds interval = kNoPass);
  std::shared_ptr<store::Store> newStore(const std::string& url, store::StoreOptions options);
  // A store on this test's database that has connected and migrated (the test fails otherwise).
  std::shared_ptr<store::Store> readyStore();

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testsupport::RunSync(*io_, std::move(task));
  }
  bool isReady(store::Store& s);
  // Runs the io_context until the store's readiness is `want`, or `limit` has passed.
  bool waitReady(store::Store& s, bool want,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs the io_context until `done()` holds, or `limit` has passed.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Blocking SQL on this test's database (a failure fails the test).
  std::vector<testsupport::SqlRow> sql(std::string_view statement);
  // First column of the first row; "NULL" for SQL NULL, "" for no row.
  std::string value(std::string_view statement);
  // Every row of `statement` as "a|b|c" lines, NULL written as "NULL".
  std::vector<std::string> lines(std::string_view statement);
  std::vector<std::string> lines(const std::string& url, std::string_view statement);

  // Saves through the store; fails the test and returns "" when the insert fails.
  std::string save(store::Store& s, model::MemoryEntry m);

  // A database that the test creates itself later (or never); dropped when the test ends.
  std::string reserveDatabaseName();
  // A login role with a password, without any privilege; dropped when the test ends.
  std::string createRole();
  // Connection string for `database` as `role` (password authentication).
  std::string urlFor(const std::string& role, const std::string& database);

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  std::vector<std::shared_ptr<store::Store>> stores_;
  std::vector<std::string> extraDatabases_;
  std::vector<std::string> roles_;
};

// A test that starts with a ready store on its own database, and memories seeded into it.
class ReadyStoreTest : public StoreTest {
 protected:
  void SetUp() override;

  // Saves, then moves the creation time `minutesAgo` into the past, so that listings that order by
  // it are deterministic.
  std::string seed(model::MemoryEntry m, int minutesAgo);
  // GetByID; a failure fails the test and gives nullopt.
  std::optional<model::MemoryEntry> get(const std::string& id);

  std::shared_ptr<store::Store> store_;
};

}  // namespace quillery::storetest

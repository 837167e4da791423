/*
 * Lets blocking test code drive the asynchronous store: run waits for a store coroutine on the
 * fixture's own io_context, while sql, value and lines query PostgreSQL directly, so a test can
 * check rows without trusting the store's own reads. Stores, reserved database names and roles are
 * recorded as a test asks for them, and TearDown releases them in a fixed order. StderrCapture
 * diverts fd 2 into a temporary file from which tests pick out log messages. ReadyStoreTest builds
 * on this with a store that is connected before the test body starts.
 */
#include "store_fixture.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

namespace quillery::storetest {

namespace asio = boost::asio;
using testsupport::runSql;
using testsupport::sqlValue;

namespace {

// createRole sets this and urlFor sends it. Both splice it in as is, so it must hold no quote,
// backslash or space.
constexpr const char* kRolePassword = "quillery_pw_7";

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest; it gives up at the first error.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string joinRow(const testsupport::SqlRow& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += '|';
    out += row[i] ? *row[i] : std::string("NULL");
  }
  return out;
}

// Readiness is tested before the clock, so a zero limit still gets one check, and a change during
// the last 20 ms sleep still counts.
asio::awaitable<bool> pollReady(store::Store& s, bool want, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (co_await s.IsReady() != want) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace

StderrCapture::StderrCapture() {
  // Text already buffered belongs to the real standard error, so it must leave before fd 2 is
  // redirected.
  std::fflush(stderr);
  char path[] = "/tmp/quillery-stderr-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) {
    ADD_FAILURE() << "cannot create a file for standard error";
    return;
  }
  ::unlink(path);
  // Keeps the real standard error open under another descriptor; the destructor needs it to undo
  // the redirection.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

// The order matters: flush while fd 2 is still the file, restore fd 2, then copy the file out.
// file_ is closed last because text() reads through it.
StderrCapture::~StderrCapture() {
  if (file_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  writeAll(STDERR_FILENO, text());
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  if (file_ < 0) return out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone. Fd 2 shares that offset, so reading in mid-capture does
    // not move the place where the next log line lands.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> StderrCapture::messages() const {
  // A log line is "YYYY/MM/DD HH:MM:SS file.cpp:NN: message".
  std::vector<std::string> out;
  std::string all = text();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    start = end + 1;
    size_t at = line.find(": [quillery]");
    if (at == std::string_view::npos) continue;
    // Skips the colon and space but keeps the tag: "... store.cpp:12: [quillery] up" gives
    // "[quillery] up". Prefixes passed to messagesStartingWith must therefore include the tag.
    out.emplace_back(line.substr(at + 2));
  }
  return out;
}

std::vector<std::string> StderrCapture::messagesStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (std::string& m : messages()) {
    if (m.starts_with(prefix)) out.push_back(std::move(m));
  }
  return out;
}

bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Dashes stand at these indexes, which makes groups of 8-4-4-4-12 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

model::MemoryEntry memory(std::string userID, std::string content, int64_t priority,
                          int64_t importance) {
  model::MemoryEntry m;
  m.UserID = std::move(userID);
  m.Content = std::move(content);
  m.Priority = priority;
  m.Importance = importance;
  return m;
}

void StoreTest::TearDown() {
  // Closing needs a live io_context, so it comes before the reset below; run must not be called
  // after that.
  for (auto& s : stores_) (void)run(s->Close());
  stores_.clear();
  // Destroys the background passes still parked on their timers, and the stores with them.
  io_.reset();
  PgTest::TearDown();
  if (auto admin = testsupport::adminConnString()) {
    for (const std::string& name : extraDatabases_) {
      std::string error;
      runSql(*admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", &error);
      if (!error.empty()) ADD_FAILURE() << "cannot drop " << name << ": " << error;
    }
    // Roles go after the databases, since PostgreSQL refuses to drop a role that still owns
    // objects or holds privileges in one.
    for (const std::string& role : roles_) {
      std::string error;
      runSql(*admin, "DROP ROLE IF EXISTS " + role, &error);
      if (!error.empty()) ADD_FAILURE() << "cannot drop role " << role << ": " << error;
    }
  }
}

std::shared_ptr<store::Store> StoreTest::newStore(const std::string& url,
                                                  std::chrono::milliseconds interval) {
  store::StoreOptions options;
  options.reconnectInterval = interval;
  return newStore(url, std::move(options));
}

std::shared_ptr<store::Store> StoreTest::newStore(const std::string& url,
                                                  store::StoreOptions options) {
  auto s = run(store::Store::NewStore(io_->get_executor(), url, std::move(options)));
  stores_.push_back(s);
  return s;
}

std::shared_ptr<store::Store> StoreTest::readyStore() {
  auto s = newStore(dbUrl());
  if (!isReady(*s)) ADD_FAILURE() << "the store did not become ready on " << dbName();
  return s;
}

bool StoreTest::isReady(store::Store& s) {
  return run(s.IsReady());
}

bool StoreTest::waitReady(store::Store& s, bool want, std::chrono::milliseconds limit) {
  return run(pollReady(s, want, limit));
}

bool StoreTest::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return testsupport::RunUntil(*io_, done, limit);
}

std::vector<testsupport::SqlRow> StoreTest::sql(std::string_view statement) {
  return runSql(dbUrl(), statement);
}

std::string StoreTest::value(std::string_view statement) {
  auto rows = sql(statement);
  if (rows.empty() || rows[0].empty()) return "";
  return rows[0][0] ? *rows[0][0] : "NULL";
}

std::vector<std::string> StoreTest::lines(std::string_view statement) {
  return lines(dbUrl(), statement);
}

std::vector<std::string> StoreTest::lines(const std::string& url, std::string_view statement) {
  std::vector<std::string> out;
  for (const auto& row : runSql(url, statement)) out.push_back(joinRow(row));
  return out;
}

// The store writes the new ID into m, which is this function's copy; the caller's record stays
// unchanged and the returned ID is the only way to get it.
std::string StoreTest::save(store::Store& s, model::MemoryEntry m) {
  Status st = run(s.Save(Context(), m));
  if (!st) {
    ADD_FAILURE() << "Save(" << m.Content << "): " << st.error().message();
    return "";
  }
  return m.ID;
}

std::string StoreTest::reserveDatabaseName() {
  // The count so far serves as the suffix, giving _x0, then _x1. The name is recorded before any
  // database exists, which is why TearDown drops with IF EXISTS.
  std::string name = dbName() + "_x" + std::to_string(extraDatabases_.size());
  extraDatabases_.push_back(name);
  return name;
}

std::string StoreTest::createRole() {
  // Roles belong to the whole server, not to one database, so the name is built from this test's
  // database name.
  std::string role = dbName() + "_r" + std::to_string(roles_.size());
  runSql(adminUrl(),
         "CREATE ROLE " + role + " LOGIN PASSWORD '" + std::string(kRolePassword) + "'");
  roles_.push_back(role);
  return role;
}

std::string StoreTest::urlFor(const std::string& role, const std::string& database) {
  // Host and port of the admin connection string, whatever its form.
  std::string host = "127.0.0.1";
  std::string port = "5432";
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(adminUrl().c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      // libpq lists every option it knows and leaves val null for those the string does not set;
      // the defaults above then stand.
      if (o->val == nullptr) continue;
      if (std::string_view(o->keyword) == "host") host = o->val;
      if (std::string_view(o->keyword) == "port") port = o->val;
    }
    PQconninfoFree(opts);
  }
  if (err != nullptr) PQfreemem(err);
  return "host=" + host + " port=" + port + " dbname=" + database + " user=" + role +
         " password=" + kRolePassword;
}

void ReadyStoreTest::SetUp() {
  StoreTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked here before a store is opened.
  if (IsSkipped() || HasFatalFailure()) return;
  store_ = readyStore();
}

std::string ReadyStoreTest::seed(model::MemoryEntry m, int minutesAgo) {
  std::string id = save(*store_, std::move(m));
  sql("UPDATE memory_entries SET created_at = NOW() - INTERVAL '" + std::to_string(minutesAgo) +
      " minutes' WHERE id = '" + id + "'");
  return id;
}

// An ID with no row also gives nullopt, but without failing the test.
std::optional<model::MemoryEntry> ReadyStoreTest::get(const std::string& id) {
  auto r = run(store_->GetByID(Context(), id));
  if (!r) {
    ADD_FAILURE() << "GetByID(" << id << "): " << r.error().message();
    return std::nullopt;
  }
  return *r;
}

}  // namespace quillery::storetest

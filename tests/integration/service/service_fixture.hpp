/*
 * Gives service tests a store with a MemoryService over it and turns their coroutines into plain
 * calls. Setup opens the store, checks whether it is ready and only then builds the service on it;
 * after that, run() drives io_ until a task has its result. A test can go through the service or
 * straight to the store and the tables, so that what the service did is checked without asking it.
 * The log capture works apart from this, on the descriptor rather than the stream.
 */
#pragma once
// Fixtures for the memory service against a real PostgreSQL: a fresh database with a ready store
// per test, a store whose database does not exist, and a capture of standard error for log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "service/memory_service.hpp"
#include "store/store.hpp"
#include "support/pg_fixture.hpp"

namespace quillery::service::svctest {

inline model::MemoryEntry Memory(std::string user, std::string content) {
  model::MemoryEntry m;
  m.UserID = std::move(user);
  m.Content = std::move(content);
  return m;
}

// Absent keywords come out as an empty list, so a null and an empty set compare equal here.
inline std::vector<std::string> Sorted(const model::Keywords& k) {
  std::vector<std::string> out = k.value_or(std::vector<std::string>{});
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
std::optional<Error> ErrorOf(const std::expected<T, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class ServiceTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it must be
    // looked for here before a store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = run(store::Store::NewStore(io_.get_executor(), dbUrl()));
    ASSERT_TRUE(run(store_->IsReady())) << "the store did not reach the test database";
    svc_ = std::make_unique<MemoryService>(store_);
  }

  void TearDown() override {
    // The store is still null when SetUp returned early.
    if (store_) run(store_->Close());
    PgTest::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testsupport::RunSync(io_, std::move(task));
  }

  // Inserts through the store alone: none of the service's validation, defaults or merging.
  model::MemoryEntry seed(model::MemoryEntry m) {
    Status st = run(store_->Save(Context(), m));
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }

  model::MemoryEntry stored(const std::string& id) {
    // Two layers are unwrapped: the outer one is a failed query, the inner one an id without a
    // row. Either marks the test failed and gives an empty entry, so the caller runs on.
    auto r = run(store_->GetByID(Context(), id));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    if (!*r) {
      ADD_FAILURE() << "no memory " << id;
      return {};
    }
    return std::move(**r);
  }

  int64_t countOf(const std::string& user) {
    // The name goes into the SQL text as it is, so it must hold no quote. Without a value the
    // answer is -1, which no real count equals.
    return std::stoll(
        testsupport::sqlValue(dbUrl(),
                              "SELECT count(*) FROM memory_entries WHERE user_id = '" + user + "'")
            .value_or("-1"));
  }

  Status create(model::MemoryEntry& m) { return run(svc_->CreateMemory(Context(), m)); }

  // Declared first and so destroyed last, after the service and the store that use it.
  boost::asio::io_context io_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<MemoryService> svc_;
};

// A store pointed at a database that does not exist: it never becomes ready.
class ServiceNotReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admin = testsupport::adminConnString();
    if (!admin) GTEST_SKIP() << "QUILLERY_TEST_PG is not set (scripts/pg-local.sh env)";
    store::StoreOptions options;
    options.reconnectInterval = std::chrono::milliseconds(200);
    store_ = testsupport::RunSync(
        io_, store::Store::NewStore(io_.get_executor(),
                                    testsupport::withDatabase(*admin, "quillery_no_such_database"),
                                    options));
    ASSERT_FALSE(testsupport::RunSync(io_, store_->IsReady()));
    svc_ = std::make_unique<MemoryService>(store_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testsupport::RunSync(io_, std::move(task));
  }

  boost::asio::io_context io_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<MemoryService> svc_;
};

// Sends everything written to file descriptor 2 into a temporary file until text() is called.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Text buffered before the capture goes to the old target, not into the file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    // Descriptor 2 is put back before the file is closed.
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and gives what was written.
  std::string text() {
    restore();
    std::string out;
    // The redirected descriptor shares the file's offset, which stands at the end after the
    // writes; without the rewind nothing would be read.
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

  // The captured lines that contain `needle`.
  std::vector<std::string> linesWith(std::string_view needle) {
    std::vector<std::string> out;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      // A last line without a newline still counts: for "a\nb" the second end is 3, and start
      // becomes 4, which ends the loop.
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

 private:
  void restore() {
    // Makes a second call do nothing, as when the destructor follows text().
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace quillery::service::svctest

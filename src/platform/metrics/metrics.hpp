#pragma once
// The service's metrics for operators, in Prometheus' text format: HTTP, the database pool, the
// store, the memory domain and the process.
//
// Everything is recorded and collected on the io_context's one thread: the scrape is answered by a
// listener of its own on that same thread (metrics_server.hpp), so a scrape never holds a lock the
// request path waits for. prometheus-cpp takes a mutex in Family::Add, Histogram::Observe and
// Collect; here nobody else ever holds one when they are taken. Label sets are bounded: routes are
// the route table's patterns, methods a fixed list, statements named by their verb and table.
//
// Off unless installed: the lower layers (pool, store, service, access gate) ask installed() and
// record nothing when it is nullptr, which costs one load and a branch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.hpp"

namespace quillery::metrics {

// Why the pool closed a connection.
enum class CloseReason {
  Expired,     // past its maximum life
  Broken,      // dropped by the server, or left in an unknown state by a failed exchange
  IdleLimit,   // given back with the idle set full
  PoolClosed,  // the pool itself closed
};

class Metrics final : public http::Observer {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The API's route labels by route number (RouteTable::label), creating each route's series so
  // that it reads 0 before its first request.
  void setRoutes(const std::vector<std::string>& labels);
  // Run at every scrape before collecting, for the gauges read from their owner (pool, store).
  void onScrape(std::function<void(Metrics&)> hook);

  // The exposition (text format 0.0.4) as of now.
  std::string scrape();

  // http::Observer, for the API's server.
  void connectionOpened() override;
  void connectionClosed() override;
  void bytesRead(size_t n) override;
  void bytesWritten(size_t n) override;
  void requestStarted() override;
  void requestDone(int route, std::string_view method, unsigned status,
                   std::chrono::steady_clock::duration took) override;
  void refused(Refusal why) override;
  // A request the access gate refused (401, 403).
  void refusedByAccess();

  // Pool.
  void setPool(size_t open, size_t idle, size_t inUse, size_t waiters);
  void connectionOpenedToDatabase();
  void connectionClosedToDatabase(CloseReason why);
  void poolWaited(std::chrono::steady_clock::duration took);
  void statementCancelled();
  void statement(std::string_view sql, std::chrono::steady_clock::duration took);

  // Store.
  void setDatabaseReady(bool ready);
  void reconnectAttempted();
  void reconnectSucceeded();
  void migrationFailed();

  // Domain.
  void intake(bool merged);
  void recall(size_t candidates, size_t results);
  void consolidated(int64_t merges, std::chrono::steady_clock::duration took);
  void decayed(int64_t demoted, int64_t deleted);
  void thinkingLogSaved();

  // Exposed for tests: the label a statement's SQL text is counted under.
  static std::string statementLabel(std::string_view sql);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's metrics, nullptr while they are off.
Metrics* installed();
// Makes `m` (nullptr: none) the one installed() returns. On the io_context's thread, before it
// runs requests, or in a test.
void install(Metrics* m);

// What installed() returns while it lives, the previous value again afterwards.
class Installation {
 public:
  explicit Installation(Metrics* m) : previous_(installed()) { install(m); }
  ~Installation() { install(previous_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

 private:
  Metrics* previous_;
};

}  // namespace quillery::metrics

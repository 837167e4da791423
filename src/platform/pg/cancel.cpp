#include "platform/pg/cancel.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillery::pg::detail {

namespace {

// Sends cancel requests on a fixed few threads. PQcancel blocks (it connects to the server, which
// may be the very thing that stalls), so one thread per request would pile up threads exactly
// when the database is in trouble. A request that finds the queue full is dropped: its connection
// is closed by the caller anyway, and the server ends the statement at its statement_timeout.
// The threads live as long as the process and are never joined: one stuck in a connect must not
// hold up the exit.
class CancelQueue {
 public:
  static CancelQueue& instance() {
    static CancelQueue* q = new CancelQueue();  // never destroyed, see above
    return *q;
  }

  void push(PGcancel* request) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      ++stats_.dropped;
      lock.unlock();
      PQfreeCancel(request);
      return;
    }
    queue_.push_back(request);
    stats_.queued = queue_.size();
    if (stats_.threads < kThreads && idle_ == 0) {
      try {
        std::thread([this] { run(); }).detach();
        ++stats_.threads;
      } catch (const std::system_error&) {
        // No thread to be had: the ones running (if any) take the request.
      }
    }
    lock.unlock();
    ready_.notify_one();
  }

  CancelStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  static constexpr size_t kThreads = 2;
  static constexpr size_t kMaxQueued = 256;

  void run() {
    for (;;) {
      std::unique_lock lock(mu_);
      ++idle_;
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      PGcancel* request = queue_.front();
      queue_.pop_front();
      stats_.queued = queue_.size();
      ++stats_.sent;
      lock.unlock();
      char ignored[256];
      PQcancel(request, ignored, sizeof ignored);
      PQfreeCancel(request);
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<PGcancel*> queue_;
  size_t idle_ = 0;
  CancelStats stats_;
};

}  // namespace

void sendCancel(pg_cancel* request) {
  CancelQueue::instance().push(request);
}

CancelStats cancelStats() {
  return CancelQueue::instance().stats();
}

}  // namespace quillery::pg::detail

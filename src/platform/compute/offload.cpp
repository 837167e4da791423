#include "platform/compute/offload.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

namespace quillery::compute {

namespace {

std::mutex mu;
std::unique_ptr<boost::asio::thread_pool> pool;
bool down = false;

// How far below the rest of the process the worker runs (nice; 19 at most). Its jobs are the ones
// a request can make as large as it likes (similarity over many memories, keyword lists of
// thousands of words, a consolidation's plan): at the same priority, a client that keeps the
// worker busy takes half of what the process gets of the cores from the thread that answers every
// request. Ten steps lower, it gets about a tenth of what that thread gets while both want a core,
// and an idle core whole.
constexpr int kWorkerNiceness = 10;

// Runs on the worker itself: on Linux a thread's nice value is its own. Lowering one's own
// priority needs no privilege; where it fails anyway, the worker keeps the process's.
void lowerPriority() {
  const pid_t self = ::gettid();
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(now + kWorkerNiceness, 19));
}

}  // namespace

boost::asio::thread_pool* workers() {
  std::lock_guard lock(mu);
  if (down) return nullptr;
  if (!pool) {
    pool = std::make_unique<boost::asio::thread_pool>(1);
    // The first job of the only thread, before any caller's.
    boost::asio::post(*pool, lowerPriority);
  }
  return pool.get();
}

void Shutdown() {
  std::unique_ptr<boost::asio::thread_pool> ending;
  {
    std::lock_guard lock(mu);
    down = true;
    ending = std::move(pool);
  }
  if (!ending) return;
  ending->stop();
  ending->join();
  // Destroying the pool destroys the jobs still queued.
  ending.reset();
}

}  // namespace quillery::compute

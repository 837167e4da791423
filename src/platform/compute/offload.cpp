#include "platform/compute/offload.hpp"

#include <memory>
#include <mutex>

namespace quillery::compute {

namespace {

std::mutex mu;
std::unique_ptr<boost::asio::thread_pool> pool;
bool down = false;

}  // namespace

boost::asio::thread_pool* workers() {
  std::lock_guard lock(mu);
  if (down) return nullptr;
  if (!pool) pool = std::make_unique<boost::asio::thread_pool>(1);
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

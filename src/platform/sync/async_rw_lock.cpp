/*
 * Grants the lock at once when nobody conflicts or queues; otherwise the caller sleeps on a timer
 * that never expires by itself, until an unlock hands it the lock.
 */
#include "platform/sync/async_rw_lock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillery::sync {

namespace asio = boost::asio;

asio::awaitable<void> AsyncRwLock::wait(bool exclusive) {
  asio::steady_timer timer(ex_, asio::steady_timer::time_point::max());
  waiters_.push_back(Waiter{exclusive, &timer});
  boost::system::error_code ec;
  // wake() grants the lock before cancelling the timer, so waking means holding it.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> AsyncRwLock::lock() {
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    co_return;
  }
  co_await wait(true);
}

asio::awaitable<void> AsyncRwLock::lock_shared() {
  // Readers queue behind a waiting writer even while other readers hold the lock, or a steady
  // stream of them would starve it.
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    co_return;
  }
  co_await wait(false);
}

void AsyncRwLock::unlock() {
  writer_ = false;
  wake();
}

void AsyncRwLock::unlock_shared() {
  --readers_;
  wake();
}

void AsyncRwLock::wake() {
  while (!waiters_.empty() && !writer_) {
    Waiter w = waiters_.front();
    if (w.exclusive) {
      // The writer stays at the head until the last reader leaves: with R R W R queued, two
      // readers enter and the third waits.
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    waiters_.pop_front();
    w.timer->cancel();
  }
}

}  // namespace quillery::sync

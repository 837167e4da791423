#pragma once
// A reader/writer lock for coroutines on one executor. Waiting suspends the coroutine, never the
// thread. Waiters are served in arrival order; consecutive readers are let in together.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

namespace quillery::sync {

class AsyncRwLock {
 public:
  explicit AsyncRwLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  boost::asio::awaitable<void> lock();
  void unlock();
  boost::asio::awaitable<void> lock_shared();
  void unlock_shared();

 private:
  struct Waiter {
    bool exclusive;
    boost::asio::steady_timer* timer;
  };
  boost::asio::awaitable<void> wait(bool exclusive);
  void wake();

  boost::asio::any_io_executor ex_;
  std::deque<Waiter> waiters_;
  int readers_ = 0;
  bool writer_ = false;
};

}  // namespace quillery::sync

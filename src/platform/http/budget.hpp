#pragma once
// A count of bytes shared by every connection of one server, taken in turn: a taker that does not
// fit waits behind the ones that came first, until a deadline. Internal to the server; everything
// runs on its io_context's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>

namespace quillery::http::detail {

class ByteBudget {
 public:
  // `capacity` 0: no limit, every take succeeds at once.
  ByteBudget(boost::asio::any_io_executor ex, size_t capacity)
      : ex_(std::move(ex)), cap_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // True when `n` bytes could ever be had (they fit the capacity).
  bool couldFit(size_t n) const { return cap_ == 0 || n <= cap_; }
  // Takes `n` bytes, waiting in arrival order until `deadline` for them; false when they were not
  // had by then, or the budget closed.
  boost::asio::awaitable<bool> take(size_t n, std::chrono::steady_clock::time_point deadline);
  void give(size_t n);
  // Every waiter gives up, and so does every later take.
  void close();

  size_t used() const { return used_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    size_t n;
    boost::asio::steady_timer* timer;
    bool granted = false;
  };
  // Grants the waiters at the front of the queue that fit now.
  void grant();

  boost::asio::any_io_executor ex_;
  size_t cap_;
  size_t used_ = 0;
  bool closed_ = false;
  std::list<Waiter> waiters_;
};

// The bytes one connection holds of a budget; what it holds goes back when it is destroyed.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget& budget) : budget_(budget) {}
  ~BudgetShare() { budget_.give(held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  size_t held() const { return held_; }
  boost::asio::awaitable<bool> grow(size_t n, std::chrono::steady_clock::time_point deadline);
  // Keeps `n` at most, giving back the rest.
  void shrinkTo(size_t n);

 private:
  ByteBudget& budget_;
  size_t held_ = 0;
};

}  // namespace quillery::http::detail

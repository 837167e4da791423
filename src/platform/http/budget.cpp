/*
 * Shares a byte allowance among coroutines in arrival order. A take that does not fit queues a
 * timer and sleeps on it; give() and departing waiters call grant(), which books the bytes for the
 * waiter before waking it. The granted flag, not the timer's outcome, tells success from a
 * deadline or a close.
 */
#include "platform/http/budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillery::http::detail {

namespace asio = boost::asio;

asio::awaitable<bool> ByteBudget::take(size_t n, std::chrono::steady_clock::time_point deadline) {
  if (closed_) co_return false;
  // A non-empty queue makes even a small take wait, so that it cannot overtake.
  if (cap_ == 0 || (waiters_.empty() && used_ + n <= cap_)) {
    used_ += n;
    co_return true;
  }
  if (!couldFit(n)) co_return false;
  asio::steady_timer timer(ex_, deadline);
  auto it = waiters_.insert(waiters_.end(), Waiter{n, &timer});
  // Leaves the queue on every way out, the frame's destruction (shut-down) included.
  struct Leave {
    ByteBudget& b;
    std::list<Waiter>::iterator it;
    ~Leave() {
      const bool headLeft = it == b.waiters_.begin() && !it->granted;
      b.waiters_.erase(it);
      // One that gave up at the front may have held back smaller ones behind it.
      if (headLeft) b.grant();
    }
  } leave{*this, it};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return it->granted;
}

void ByteBudget::give(size_t n) {
  used_ -= std::min(n, used_);
  grant();
}

void ByteBudget::grant() {
  for (Waiter& w : waiters_) {
    if (w.granted) continue;
    // Stops at the first that does not fit: with 60 of 100 used, a waiting 50 also holds back a 10
    // behind it.
    if (closed_ || used_ + w.n > cap_) break;
    used_ += w.n;
    w.granted = true;
    w.timer->cancel();
  }
}

void ByteBudget::close() {
  closed_ = true;
  for (Waiter& w : waiters_) w.timer->cancel();
}

asio::awaitable<bool> BudgetShare::grow(size_t n, std::chrono::steady_clock::time_point deadline) {
  const bool got = co_await budget_.take(n, deadline);
  if (got) held_ += n;
  co_return got;
}

void BudgetShare::shrinkTo(size_t n) {
  if (held_ <= n) return;
  budget_.give(held_ - n);
  held_ = n;
}

}  // namespace quillery::http::detail

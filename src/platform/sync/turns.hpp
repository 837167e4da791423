#pragma once
// Places for a kind of work of which only a few may run at once, handed out in arrival order to
// coroutines on one executor. Waiting suspends the coroutine, never the thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/context/context.hpp"

namespace quillery::sync {

class Turns {
 public:
  // `places` 0: no bound (every take is granted at once).
  Turns(boost::asio::any_io_executor ex, size_t places);

  // A place, held while the returned token or a copy of it lives (it may outlive the Turns), or
  // null when `ctx` was cancelled before one came free: a caller that left gives up its turn.
  boost::asio::awaitable<std::shared_ptr<void>> take(Context ctx);
  // A place at once, or null when none is free or callers already wait for one (they come first):
  // for work that is refused rather than kept waiting.
  std::shared_ptr<void> tryTake();
  // A place within `wait`, in the same queue as take(): null when none came to the caller within
  // it or `ctx` was cancelled first (the caller leaves the queue either way). For work that may
  // wait a little but is refused rather than kept waiting long; a `wait` of zero is tryTake().
  boost::asio::awaitable<std::shared_ptr<void>> takeWithin(Context ctx,
                                                           std::chrono::milliseconds wait);

  // Callers waiting for a place now.
  size_t waiting() const;

 private:
  struct State;
  boost::asio::awaitable<std::shared_ptr<void>> queue(Context ctx,
                                                      std::chrono::steady_clock::time_point until);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace quillery::sync

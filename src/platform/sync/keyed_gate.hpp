#pragma once
// A reader/writer gate per key for coroutines on one executor: many may hold a key's gate shared,
// or one alone. Waiters are served in arrival order, so that one who asks to hold it alone is let
// in once the holders before it are done, ahead of everyone who came after it. Waiting suspends
// the coroutine, never the thread. A key has state only while someone holds or waits for it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/context/context.hpp"

namespace quillery::sync {

class KeyedGate {
 public:
  KeyedGate();

  // The gate of `key`, held while the returned token or a copy of it lives (it may outlive the
  // KeyedGate), or null when `ctx` was cancelled before it was let in: a caller that left gives up
  // its place in the queue. Waiting uses the awaiting coroutine's executor.
  boost::asio::awaitable<std::shared_ptr<void>> shared(Context ctx, std::string key);
  boost::asio::awaitable<std::shared_ptr<void>> alone(Context ctx, std::string key);

  // Keys someone holds or waits for now.
  size_t keys() const;
  // Callers waiting for `key` now.
  size_t waiting(const std::string& key) const;

 private:
  struct State;
  boost::asio::awaitable<std::shared_ptr<void>> enter(Context ctx, std::string key, bool alone);

  std::shared_ptr<State> state_;
};

}  // namespace quillery::sync

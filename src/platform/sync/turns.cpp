#include "platform/sync/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>

namespace quillery::sync {

namespace asio = boost::asio;

namespace {
struct Waiter {
  asio::steady_timer* timer;
  bool granted = false;
  bool kept = false;  // the granted place went to the caller
};
}  // namespace

struct Turns::State {
  size_t places;
  size_t taken = 0;
  std::list<Waiter*> waiters;

  // Hands a freed place to the first waiter, or gives it back.
  void release() {
    if (!waiters.empty()) {
      Waiter* next = waiters.front();
      waiters.pop_front();
      next->granted = true;
      next->timer->cancel();
      return;
    }
    --taken;
  }

  // Not null, so that a caller can test it.
  static std::shared_ptr<void> token(const std::shared_ptr<State>& s) {
    return std::shared_ptr<void>(s.get(), [s](void*) { s->release(); });
  }
};

Turns::Turns(asio::any_io_executor ex, size_t places)
    : ex_(std::move(ex)), state_(std::make_shared<State>(State{places})) {}

size_t Turns::waiting() const {
  return state_->waiters.size();
}

std::shared_ptr<void> Turns::tryTake() {
  if (state_->places == 0) return std::make_shared<bool>(true);
  if (state_->taken >= state_->places || !state_->waiters.empty()) return nullptr;
  ++state_->taken;
  return State::token(state_);
}

asio::awaitable<std::shared_ptr<void>> Turns::take(Context ctx) {
  return queue(std::move(ctx), std::chrono::steady_clock::time_point::max());
}

asio::awaitable<std::shared_ptr<void>> Turns::takeWithin(Context ctx,
                                                         std::chrono::milliseconds wait) {
  if (wait <= std::chrono::milliseconds::zero()) co_return ctx.cancelled() ? nullptr : tryTake();
  co_return co_await queue(std::move(ctx), std::chrono::steady_clock::now() + wait);
}

asio::awaitable<std::shared_ptr<void>> Turns::queue(Context ctx,
                                                    std::chrono::steady_clock::time_point until) {
  std::shared_ptr<State> s = state_;
  if (s->places == 0) co_return std::make_shared<bool>(true);
  if (ctx.cancelled()) co_return nullptr;
  if (s->taken < s->places && s->waiters.empty()) {
    ++s->taken;
    co_return State::token(s);
  }
  asio::steady_timer timer(ex_, until);
  Waiter w{&timer};
  // Out of the queue however the wait ends, the frame's destruction at shut-down included.
  struct Queued {
    State& s;
    Waiter& w;
    std::list<Waiter*>::iterator position;
    ~Queued() {
      if (!w.granted) {
        s.waiters.erase(position);
      } else if (!w.kept) {
        s.release();  // handed over to a frame that never resumed
      }
    }
  } queued{*s, w, s->waiters.insert(s->waiters.end(), &w)};
  Context::Registration cancelled = ctx.onCancel([&timer] { timer.cancel(); });
  // Woken by the place handed over, by the cancellation or by the end of the wait, whichever
  // comes first; a place handed over is kept even when one of the others came with it (the caller
  // sees it next).
  while (!w.granted && !ctx.cancelled() && std::chrono::steady_clock::now() < until) {
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  cancelled.reset();
  if (!w.granted) co_return nullptr;
  w.kept = true;
  co_return State::token(s);
}

}  // namespace quillery::sync

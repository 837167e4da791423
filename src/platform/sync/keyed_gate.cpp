#include "platform/sync/keyed_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <map>

namespace quillery::sync {

namespace asio = boost::asio;

namespace {
struct Waiter {
  asio::steady_timer* timer;
  bool alone;
  bool granted = false;
  bool kept = false;  // the granted hold went to the caller
};
}  // namespace

struct KeyedGate::State {
  struct Gate {
    size_t sharing = 0;
    bool heldAlone = false;
    std::list<Waiter*> waiters;
    bool idle() const { return sharing == 0 && !heldAlone && waiters.empty(); }
  };
  // Map iterators stay valid until their own entry goes, which is never while someone holds it.
  using Gates = std::map<std::string, Gate, std::less<>>;
  Gates gates;

  // Lets in, in order, the waiters at the head of the queue that may enter now. A key nobody holds
  // or waits for is forgotten.
  void admit(Gates::iterator at) {
    Gate& g = at->second;
    while (!g.waiters.empty() && !g.heldAlone) {
      Waiter* next = g.waiters.front();
      if (next->alone) {
        if (g.sharing > 0) break;
        g.heldAlone = true;
      } else {
        ++g.sharing;
      }
      g.waiters.pop_front();
      next->granted = true;
      next->timer->cancel();
    }
    if (g.idle()) gates.erase(at);
  }

  void release(Gates::iterator at, bool alone) {
    if (alone) {
      at->second.heldAlone = false;
    } else {
      --at->second.sharing;
    }
    admit(at);
  }

  // Not null, so that a caller can test it.
  static std::shared_ptr<void> token(const std::shared_ptr<State>& s, Gates::iterator at,
                                     bool alone) {
    return std::shared_ptr<void>(s.get(), [s, at, alone](void*) { s->release(at, alone); });
  }
};

KeyedGate::KeyedGate() : state_(std::make_shared<State>()) {}

size_t KeyedGate::keys() const {
  return state_->gates.size();
}

size_t KeyedGate::waiting(const std::string& key) const {
  auto at = state_->gates.find(key);
  return at == state_->gates.end() ? 0 : at->second.waiters.size();
}

asio::awaitable<std::shared_ptr<void>> KeyedGate::shared(Context ctx, std::string key) {
  co_return co_await enter(std::move(ctx), std::move(key), false);
}

asio::awaitable<std::shared_ptr<void>> KeyedGate::alone(Context ctx, std::string key) {
  co_return co_await enter(std::move(ctx), std::move(key), true);
}

asio::awaitable<std::shared_ptr<void>> KeyedGate::enter(Context ctx, std::string key, bool alone) {
  std::shared_ptr<State> s = state_;
  if (ctx.cancelled()) co_return nullptr;
  auto at = s->gates.try_emplace(std::move(key)).first;
  State::Gate& g = at->second;
  // Nobody passes a waiter: shared holders coming after one who waits to be alone queue behind it.
  if (g.waiters.empty() && !g.heldAlone && (!alone || g.sharing == 0)) {
    if (alone) {
      g.heldAlone = true;
    } else {
      ++g.sharing;
    }
    co_return State::token(s, at, alone);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  Waiter w{&timer, alone};
  // Out of the queue however the wait ends, the frame's destruction at shut-down included. One
  // waiting alone who leaves may have held back shared ones behind it: they are let in.
  struct Queued {
    State& s;
    State::Gates::iterator at;
    Waiter& w;
    std::list<Waiter*>::iterator position;
    ~Queued() {
      if (!w.granted) {
        at->second.waiters.erase(position);
        s.admit(at);
      } else if (!w.kept) {
        s.release(at, w.alone);  // handed over to a frame that never resumed
      }
    }
  } queued{*s, at, w, g.waiters.insert(g.waiters.end(), &w)};
  Context::Registration cancelled = ctx.onCancel([&timer] { timer.cancel(); });
  // A hold handed over is kept even when the cancellation came with it (the caller sees it next).
  while (!w.granted && !ctx.cancelled()) {
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  cancelled.reset();
  if (!w.granted) co_return nullptr;
  w.kept = true;
  co_return State::token(s, at, alone);
}

}  // namespace quillery::sync

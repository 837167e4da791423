// Shared holders of a key pass together, one alone waits for them and holds back whoever comes
// after it; a caller that leaves gives up its place, and a key is forgotten once nobody holds or
// waits for it.

#include "platform/sync/keyed_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillery::sync {
namespace {

namespace asio = boost::asio;

struct Entrant {
  bool alone = false;
  std::string key = "u";
  Context ctx;
  std::optional<std::shared_ptr<void>> hold;  // set once the call has returned

  bool in() const { return hold && *hold; }
};

// Runs what is ready; the io_context stops whenever it runs out of work, so it is restarted first.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

void start(asio::io_context& io, KeyedGate& gate, Entrant& e) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Not a conditional expression around the awaits: g++ 12 miscompiles that.
        if (e.alone) {
          e.hold = co_await gate.alone(e.ctx, e.key);
        } else {
          e.hold = co_await gate.shared(e.ctx, e.key);
        }
      },
      asio::detached);
}

TEST(KeyedGate, AloneWaitsForTheSharedBeforeItAndHoldsBackThoseAfterIt) {
  asio::io_context io;
  KeyedGate gate;
  // s0 s1 | a2 | s3 s4 | a5 | s6, and another key that nothing here holds back.
  std::vector<Entrant> e(7);
  e[2].alone = e[5].alone = true;
  Entrant other{.key = "v"};
  for (Entrant& x : e) start(io, gate, x);
  start(io, gate, other);
  settle(io);
  EXPECT_TRUE(e[0].in() && e[1].in() && other.in());
  for (size_t i = 2; i < e.size(); ++i) EXPECT_FALSE(e[i].hold) << i;
  EXPECT_EQ(gate.waiting("u"), 5u);
  EXPECT_EQ(gate.keys(), 2u);

  // A copy keeps the hold: the alone one waits for the last shared holder's last copy.
  std::shared_ptr<void> copy = *e[0].hold;
  e[0].hold.reset();
  e[1].hold.reset();
  settle(io);
  EXPECT_FALSE(e[2].hold);
  copy.reset();
  settle(io);
  EXPECT_TRUE(e[2].in());
  EXPECT_FALSE(e[3].hold || e[4].hold);

  // Once it is done, the shared run behind it passes together, up to the next one alone.
  e[2].hold.reset();
  settle(io);
  EXPECT_TRUE(e[3].in() && e[4].in());
  EXPECT_FALSE(e[5].hold || e[6].hold);
  e[3].hold.reset();
  e[4].hold.reset();
  settle(io);
  EXPECT_TRUE(e[5].in());
  EXPECT_FALSE(e[6].hold);
  e[5].hold.reset();
  settle(io);
  EXPECT_TRUE(e[6].in());

  // Nothing is kept of a key nobody holds or waits for.
  e[6].hold.reset();
  EXPECT_EQ(gate.keys(), 1u);
  other.hold.reset();
  EXPECT_EQ(gate.keys(), 0u);
  EXPECT_EQ(gate.waiting("u"), 0u);
}

TEST(KeyedGate, ACallerThatLeavesWhileWaitingGetsNothingAndHoldsNobodyBack) {
  asio::io_context io;
  KeyedGate gate;
  // s0 | a1 | s2: the one alone leaves while s0 holds the key, so s2 passes at once.
  std::vector<Entrant> e(3);
  e[1].alone = true;
  for (Entrant& x : e) start(io, gate, x);
  settle(io);
  ASSERT_TRUE(e[0].in());
  EXPECT_EQ(gate.waiting("u"), 2u);
  e[1].ctx.cancel();
  settle(io);
  ASSERT_TRUE(e[1].hold);
  EXPECT_EQ(*e[1].hold, nullptr);
  EXPECT_TRUE(e[2].in());
  EXPECT_EQ(gate.waiting("u"), 0u);

  // A shared waiter leaving behind one alone; then a hold handed over as its waiter is being
  // cancelled stays the waiter's.
  Entrant alone{.alone = true}, leaving, late;
  for (Entrant* x : {&alone, &leaving, &late}) start(io, gate, *x);
  settle(io);
  EXPECT_EQ(gate.waiting("u"), 3u);
  leaving.ctx.cancel();
  settle(io);
  ASSERT_TRUE(leaving.hold);
  EXPECT_EQ(*leaving.hold, nullptr);
  e[0].hold.reset();
  e[2].hold.reset();
  alone.ctx.cancel();
  settle(io);
  EXPECT_TRUE(alone.in());
  EXPECT_FALSE(late.hold);
  alone.hold.reset();
  settle(io);
  EXPECT_TRUE(late.in());
  late.hold.reset();

  // A context cancelled beforehand gets nothing and leaves nothing behind.
  Entrant early;
  early.ctx.cancel();
  start(io, gate, early);
  settle(io);
  ASSERT_TRUE(early.hold);
  EXPECT_EQ(*early.hold, nullptr);
  EXPECT_EQ(gate.keys(), 0u);
}

TEST(KeyedGate, WaitingFramesDestroyedAtShutDownLeaveTheQueue) {
  auto io = std::make_unique<asio::io_context>();
  KeyedGate gate;
  // s0 | a1 | s2: whichever order the frames go in, nobody is left queued or holding.
  std::vector<Entrant> e(3);
  e[1].alone = true;
  for (Entrant& x : e) start(*io, gate, x);
  settle(*io);
  ASSERT_TRUE(e[0].in());
  EXPECT_EQ(gate.waiting("u"), 2u);
  io.reset();  // the waiting frames are destroyed
  EXPECT_EQ(gate.waiting("u"), 0u);
  e[0].hold.reset();  // gives the hold back without touching the gone waiters
  EXPECT_EQ(gate.keys(), 0u);
}

}  // namespace
}  // namespace quillery::sync

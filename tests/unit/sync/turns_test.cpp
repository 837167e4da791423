// Places handed out in arrival order; a caller that leaves gives up its turn, and a place is given
// back exactly once whoever holds its token last.

#include "platform/sync/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quillery::sync {
namespace {

namespace asio = boost::asio;

struct Taker {
  Context ctx;
  std::optional<std::shared_ptr<void>> place;  // set once take() has returned
};

// Runs what is ready; the io_context stops whenever it runs out of work, so it is restarted first.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

void start(asio::io_context& io, Turns& turns, Taker& t) {
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { t.place = co_await turns.take(t.ctx); }, asio::detached);
}

TEST(Turns, PlacesGoInArrivalOrderAndACallerThatLeavesGivesUpItsTurn) {
  asio::io_context io;
  Turns turns(io.get_executor(), 2);
  std::vector<Taker> t(5);
  for (Taker& x : t) start(io, turns, x);
  settle(io);
  ASSERT_TRUE(t[0].place && *t[0].place);
  ASSERT_TRUE(t[1].place && *t[1].place);
  EXPECT_FALSE(t[2].place || t[3].place || t[4].place);
  EXPECT_EQ(turns.waiting(), 3u);

  t[2].ctx.cancel();  // left while waiting: no place, and out of the queue
  settle(io);
  ASSERT_TRUE(t[2].place);
  EXPECT_EQ(*t[2].place, nullptr);
  EXPECT_EQ(turns.waiting(), 2u);

  // A copy of a token keeps the place: only the last one gives it back, to the next in line.
  std::shared_ptr<void> copy = *t[0].place;
  t[0].place.reset();
  settle(io);
  EXPECT_FALSE(t[3].place);
  copy.reset();
  settle(io);
  ASSERT_TRUE(t[3].place && *t[3].place);
  EXPECT_FALSE(t[4].place);

  // A place handed over while its waiter is being cancelled stays the waiter's.
  t[1].place.reset();
  t[4].ctx.cancel();
  settle(io);
  ASSERT_TRUE(t[4].place && *t[4].place);
  t[3].place.reset();
  t[4].place.reset();

  // Both places are free again: two are granted at once, a third waits.
  std::vector<Taker> again(3);
  for (Taker& x : again) start(io, turns, x);
  settle(io);
  EXPECT_TRUE(again[0].place && again[1].place && !again[2].place);
  again[2].ctx.cancel();
  settle(io);
}

TEST(Turns, WithoutABoundEveryTakeIsGranted) {
  asio::io_context io;
  Turns turns(io.get_executor(), 0);
  std::vector<Taker> t(50);
  for (Taker& x : t) start(io, turns, x);
  settle(io);
  for (Taker& x : t) ASSERT_TRUE(x.place && *x.place);
  EXPECT_TRUE(turns.tryTake());
}

// Work that is refused rather than kept waiting: it gets a free place, never one a waiter is owed.
TEST(Turns, TryTakeGetsOnlyAFreePlaceNobodyWaitsFor) {
  asio::io_context io;
  Turns turns(io.get_executor(), 1);
  std::shared_ptr<void> tried = turns.tryTake();
  ASSERT_TRUE(tried);
  EXPECT_FALSE(turns.tryTake()) << "the only place is taken";

  Taker waiter;
  start(io, turns, waiter);
  settle(io);
  EXPECT_FALSE(waiter.place);
  tried.reset();  // handed to the waiter, not freed for the next try
  EXPECT_FALSE(turns.tryTake());
  settle(io);
  ASSERT_TRUE(waiter.place && *waiter.place);
  EXPECT_FALSE(turns.tryTake());

  waiter.place.reset();
  settle(io);
  EXPECT_TRUE(turns.tryTake()) << "free again, and its token gave it back on the spot";
}

// Work that may wait a little: in the same line as everyone, for its wait at most.
TEST(Turns, TakeWithinWaitsInLineForItsWaitAtMost) {
  using std::chrono::milliseconds;
  asio::io_context io;
  Turns turns(io.get_executor(), 1);
  std::shared_ptr<void> held = turns.tryTake();
  ASSERT_TRUE(held);
  auto within = [&](Taker& t, milliseconds wait) {
    asio::co_spawn(
        io,
        [&t, &turns, wait]() -> asio::awaitable<void> {
          t.place = co_await turns.takeWithin(t.ctx, wait);
        },
        asio::detached);
  };
  Taker first, hasty, leaving, patient;
  start(io, turns, first);  // waits as long as it takes, and is owed the place before the others
  within(hasty, milliseconds(20));
  within(leaving, std::chrono::hours(1));
  within(patient, std::chrono::hours(1));
  settle(io);
  EXPECT_EQ(turns.waiting(), 4u);

  leaving.ctx.cancel();
  const auto start = std::chrono::steady_clock::now();
  while (!hasty.place && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    io.restart();
    io.run_one_for(milliseconds(100));
  }
  ASSERT_TRUE(hasty.place) << "still waiting long after its wait";
  EXPECT_EQ(*hasty.place, nullptr);
  ASSERT_TRUE(leaving.place);
  EXPECT_EQ(*leaving.place, nullptr);
  EXPECT_EQ(turns.waiting(), 2u) << "both left the line";

  held.reset();  // owed to the first in line, not to the waiter with a bound
  settle(io);
  ASSERT_TRUE(first.place && *first.place);
  EXPECT_FALSE(patient.place);
  first.place.reset();
  settle(io);
  ASSERT_TRUE(patient.place && *patient.place);

  // A wait of zero is a try: refused on the spot while the place is held, granted once it is free.
  Taker tried, again;
  within(tried, milliseconds(0));
  settle(io);
  ASSERT_TRUE(tried.place);
  EXPECT_EQ(*tried.place, nullptr);
  patient.place.reset();
  within(again, milliseconds(0));
  settle(io);
  ASSERT_TRUE(again.place && *again.place);
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(Turns, AWaitingFrameDestroyedAtShutDownLeavesTheQueue) {
  auto io = std::make_unique<asio::io_context>();
  Turns turns(io->get_executor(), 1);
  Taker first, second;
  start(*io, turns, first);
  start(*io, turns, second);
  settle(*io);
  ASSERT_TRUE(first.place && *first.place);
  EXPECT_EQ(turns.waiting(), 1u);
  io.reset();  // the waiting frame is destroyed
  EXPECT_EQ(turns.waiting(), 0u);
  first.place.reset();  // gives the place back without touching the gone waiter
}

}  // namespace
}  // namespace quillery::sync

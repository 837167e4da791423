// The worker's jobs and their callers: a job whose caller left is dropped or told to stop, and
// the worker's shut-down leaves neither a job nor a frame waiting for one behind the io_context.

#include "platform/compute/offload.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "support/pg_fixture.hpp"

namespace quillery::compute {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that runs until it is told to stop (or `release` is set), counting that it ran.
struct Gate {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
};

auto blockingJob(Gate& g) {
  return [&g](const StopCheck& stop) {
    ++g.ran;
    g.started = true;
    while (!g.release && !stop()) std::this_thread::sleep_for(1ms);
    return 7;
  };
}

// The outcome of one Offload, and the life of the frame that waits for it.
struct Waiting {
  bool done = false;
  std::optional<int> result;
  bool frameGone = false;
};

asio::awaitable<void> offloadInto(Context ctx, Gate& g, Waiting& w) {
  struct Gone {
    Waiting& w;
    ~Gone() { w.frameGone = true; }
  } gone{w};
  auto job = blockingJob(g);
  w.result = co_await Offload(std::move(ctx), std::move(job));
  w.done = true;
}

bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
  return testsupport::RunUntil(io, done, 10s);
}

// Waits until the worker is done with every job handed to it so far, the unwinding that follows
// their completion included: that unwinding still touches the caller's io_context, which the test
// then destroys (the service shuts the worker down before its io_context goes).
void drainWorker() {
  asio::thread_pool* pool = workers();
  if (pool == nullptr) return;  // shut down: nothing runs there any more
  std::atomic<bool> reached{false};
  asio::post(*pool, [&] { reached = true; });
  while (!reached) std::this_thread::sleep_for(1ms);
}

TEST(Offload, AJobWhoseCallerLeftBeforeItsTurnNeverRuns) {
  asio::io_context io;
  Gate first, second;
  Waiting w1, w2;
  Context keeps, leaves;
  asio::co_spawn(io, offloadInto(keeps, first, w1), asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return first.started.load(); }));
  asio::co_spawn(io, offloadInto(leaves, second, w2), asio::detached);
  io.poll();
  leaves.cancel();
  first.release = true;
  ASSERT_TRUE(runUntil(io, [&] { return w1.done && w2.done; }));
  EXPECT_EQ(w1.result, 7);
  EXPECT_EQ(w2.result, std::nullopt);
  EXPECT_EQ(second.ran, 0);
  drainWorker();
}

TEST(Offload, ARunningJobIsToldToStopWhenItsCallerLeavesAndItsResultIsDropped) {
  asio::io_context io;
  Gate g;
  Waiting w;
  Context ctx;
  asio::co_spawn(io, offloadInto(ctx, g, w), asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return g.started.load(); }));
  ctx.cancel();
  ASSERT_TRUE(runUntil(io, [&] { return w.done; }));
  EXPECT_EQ(w.result, std::nullopt);
  EXPECT_EQ(g.ran, 1);
  drainWorker();
}

TEST(Offload, WhatIsDroppedOnTheWorkerIsDestroyedThere) {
  struct Large {
    std::atomic<std::thread::id>& where;
    ~Large() { where = std::this_thread::get_id(); }
  };
  std::atomic<std::thread::id> where{};
  auto large = std::make_shared<Large>(Large{where});
  std::weak_ptr<Large> watch = large;
  DropOnWorker(std::move(large));
  drainWorker();
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(where.load(), std::this_thread::get_id());
  EXPECT_NE(where.load(), std::thread::id{});
}

// Costly jobs must leave the cores to the thread that serves requests whenever both want one.
TEST(Offload, TheWorkerRunsBelowTheThreadsThatServe) {
  const int serving = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  asio::io_context io;
  std::optional<int> worker;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [](const StopCheck&) {
          return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        };
        worker = co_await Offload(Context::Background(), std::move(job));
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return done; }));
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(*worker, std::min(serving + 10, 19));
  drainWorker();
}

TEST(Offload, ShutdownEndsTheRunningJobAndDropsTheQueuedOnesBeforeTheIoContextGoes) {
  Gate running, queued;
  Waiting w1, w2;
  Context c1, c2;
  {
    asio::io_context io;
    asio::co_spawn(io, offloadInto(c1, running, w1), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return running.started.load(); }));
    asio::co_spawn(io, offloadInto(c2, queued, w2), asio::detached);
    io.poll();
    // As the server's close does: every request's context is cancelled, and the I/O thread
    // stops running.
    c1.cancel();
    c2.cancel();
    Shutdown();
    EXPECT_EQ(running.ran, 1);
    EXPECT_EQ(queued.ran, 0);
    // Neither caller is resumed any more: the completion of the one job and the unwinding of the
    // frames that waited for the other are in the io_context's queue, and go with it.
    EXPECT_FALSE(w1.done);
    EXPECT_FALSE(w2.done);
  }
  EXPECT_TRUE(w1.frameGone);
  EXPECT_TRUE(w2.frameGone);
  // Later jobs run on the caller's thread.
  asio::io_context after;
  auto job = [](const StopCheck&) { return 3; };
  EXPECT_EQ(testsupport::RunSync(after, Offload(Context(), std::move(job))), std::optional(3));
}

}  // namespace
}  // namespace quillery::compute

#pragma once
// Runs CPU-heavy work on a worker thread so the I/O thread keeps serving, and resumes the caller
// on its own executor with the result.
//
// A job belongs to a caller's context: it is dropped unrun when the caller has gone by the time
// its turn comes (a client that left, a server that is closing), and it is told to give up while
// it runs (the StopCheck it is handed). Shutdown() ends the worker before the io_context goes, so
// that no job, nor the coroutine frame waiting for it, outlives the io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/context/context.hpp"

namespace quillery::compute {

// Asked by a job between units of its work: true when it should give up.
using StopCheck = std::function<bool()>;

// The worker pool (one thread: the service has two cores and the other one belongs to the I/O
// thread, which it yields to: it runs at a lower priority), started on first use; nullptr once
// shut down.
boost::asio::thread_pool* workers();

// Lets the job that runs finish (it is told to stop when its caller is gone, as every caller is at
// shut-down), then destroys the jobs that never ran, and with them the frames waiting for them.
// Call it after the io_context has stopped running and before it is destroyed. Jobs offloaded
// afterwards run on the calling thread.
void Shutdown();

// Lets go of `p` on the worker, where the destruction of what it holds (a large structure built
// there, thousands of strings) costs the I/O thread nothing; here when there is no worker.
template <class T>
void DropOnWorker(std::shared_ptr<T> p) {
  if (boost::asio::thread_pool* pool = workers()) {
    boost::asio::post(*pool, [p = std::move(p)]() mutable { p.reset(); });
  }
}

// Runs f(stop) on the worker; the result, or nullopt when `ctx` was cancelled before the job ran
// or while it ran (what it returned then is dropped).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&, const StopCheck&>>> Offload(
    Context ctx, F f) {
  using R = std::invoke_result_t<F&, const StopCheck&>;
  if (ctx.cancelled()) co_return std::nullopt;
  // Only the cancelled flag is read on the worker, and it is atomic.
  StopCheck stop = [ctx] { return ctx.cancelled(); };
  boost::asio::thread_pool* pool = workers();
  if (pool == nullptr) co_return std::optional<R>(f(stop));
  // Named, not a temporary inside the co_await: GCC 12 destroys a lambda temporary of an awaited
  // expression twice, which frees what the job captured while it still runs.
  auto job = [fn = std::move(f),
              stop = std::move(stop)]() mutable -> boost::asio::awaitable<std::optional<R>> {
    if (stop()) co_return std::nullopt;
    R r = fn(stop);
    if (stop()) co_return std::nullopt;
    co_return std::optional<R>(std::move(r));
  };
  co_return co_await boost::asio::co_spawn(pool->get_executor(), std::move(job),
                                           boost::asio::use_awaitable);
}

}  // namespace quillery::compute

#pragma once
// Runs CPU-heavy work on a worker thread so the I/O thread keeps serving, and resumes the caller
// on its own executor with the result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace quillery::compute {

// One worker: the service has two cores and the other one belongs to the I/O thread.
boost::asio::thread_pool& workers();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Offload(F f) {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary inside the co_await: GCC 12 destroys a lambda temporary of an awaited
  // expression twice, which frees what the job captured while it still runs.
  auto job = [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(workers().get_executor(), std::move(job),
                                           boost::asio::use_awaitable);
}

}  // namespace quillery::compute

// Process entry: reads the environment, builds the object graph, serves HTTP until SIGINT or
// SIGTERM.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "config/config.hpp"
#include "platform/compute/offload.hpp"
#include "platform/log/log.hpp"

namespace asio = boost::asio;
using namespace quillery;

namespace {

// Every keep-alive connection holds a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Every answer allocates and frees tens of kilobytes (rows, JSON, the serialised response). With
// the allocator's defaults the heap's top is given back to the system after each large answer and
// taken again for the next: a brk() pair and fresh page faults per request. Keep up to 2 MiB free
// at the top instead; blocks of 1 MiB and more (large bodies) still get their own mapping, which
// is returned as soon as they are freed.
void tuneAllocator() {
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  ::mallopt(M_TOP_PAD, 256 << 10);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int main() {
  raiseDescriptorLimit();
  tuneAllocator();
  QLOG("🧠 Quillery 启动中...");
  config::Config cfg = config::Load();
  for (const std::string& warning : cfg.warnings) QLOG("{}", warning);
  QLOG("配置: 端口={}, 数据库={}...", cfg.Port, config::maskDBURL(cfg.DatabaseURL));
  for (const std::string& ignored : cfg.Ignored) QLOG("⚠ 无法识别的设置 {}，使用默认值", ignored);
  const config::Limits& limits = cfg.limits;

  asio::io_context io(1);

  // The first connection attempt finishes before anything else starts.
  store::StoreOptions storeOptions;
  storeOptions.pool.statementTimeout = limits.statementTimeout;
  storeOptions.pool.connectTimeout = limits.connectTimeout;
  storeOptions.pool.transactionPooling = cfg.TransactionPooling;
  storeOptions.intakeLock = cfg.IntakeUserLock;
  std::shared_ptr<store::Store> st;
  asio::co_spawn(io, store::Store::NewStore(io.get_executor(), cfg.DatabaseURL, storeOptions),
                 [&](std::exception_ptr e, std::shared_ptr<store::Store> s) {
                   if (e) std::rethrow_exception(e);
                   st = std::move(s);
                 });
  while (!st) io.run_one();

  http::ServerSettings server;
  server.requestBudget = static_cast<size_t>(limits.requestBufferBudget);
  server.requestBudgetWait = limits.requestBufferWait;
  server.maxStreams = static_cast<size_t>(limits.maxStreams);
  server.streamStallTimeout = limits.streamStallTimeout;
  app::App application(io, st, server, handler::InputLimits{limits.queryTextLimit});

  QLOG("🚀 Quillery 已启动在端口 {}", cfg.Port);
  if (Status listening = application.server().listen(":" + cfg.Port); !listening) {
    QLOG("服务启动失败: {}", listening.error().message());
    ::_exit(1);
  }
  application.server().start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool stopping = false;
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (stopping) {
          signals.async_wait(onSignal);  // later signals are absorbed
          return;
        }
        stopping = true;
        QLOG("正在关闭 Quillery...");
        application.server().close();
        QLOG("Quillery 已关闭");
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              (void)co_await st->Close();
              io.stop();
            },
            asio::detached);
        signals.async_wait(onSignal);
      };
  signals.async_wait(onSignal);
  io.run();
  // The job on the worker (told to stop: every request's context is cancelled by now) ends, and
  // the jobs never run are destroyed with the frames waiting for them, while the io_context they
  // belong to still exists.
  compute::Shutdown();
  return 0;
}

// Process entry: reads the environment, builds the object graph, serves HTTP until SIGINT or
// SIGTERM; with API keys, reads their file again on SIGHUP. `quillery new-key LABEL SCOPE...`
// prints a new key and its line for the keys file instead.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/digest.hpp"
#include "access/key_ring.hpp"
#include "app/app.hpp"
#include "config/config.hpp"
#include "platform/compute/offload.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics_server.hpp"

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

// `new-key LABEL SCOPE...`: the key on the first line of standard output, the keys file's line
// on the second; the key is shown nowhere else and never again.
int newKey(std::span<char*> args) {
  if (args.size() < 2) {
    std::fputs(
        "用法: quillery new-key <标签> <范围>...\n"
        "  范围: * 表示所有用户，或一个或多个用户 ID，前缀* 表示以该前缀开头的所有用户\n",
        stderr);
    return 2;
  }
  std::vector<std::string> scope(args.begin() + 1, args.end());
  const std::string key = access::NewKey();
  auto line = access::KeyFileLine(args[0], key, scope);
  if (!line) {
    std::fprintf(stderr, "无法生成密钥: %s\n", line.error().message().c_str());
    return 2;
  }
  std::printf("%s\n%s\n", key.c_str(), line->c_str());
  std::fputs(
      "第一行是新的 API 密钥，只显示这一次，请交给客户端；第二行加入 API_KEYS_FILE 指定的文件，"
      "再向服务发送 SIGHUP。\n",
      stderr);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "new-key") {
    return newKey(std::span<char*>(argv + 2, static_cast<size_t>(argc - 2)));
  }
  raiseDescriptorLimit();
  tuneAllocator();
  QLOG("🧠 Quillery 启动中...");
  config::Config cfg = config::Load();
  for (const std::string& warning : cfg.warnings) QLOG("{}", warning);
  QLOG("配置: 端口={}, 数据库={}...", cfg.Port, config::maskDBURL(cfg.DatabaseURL));
  for (const std::string& ignored : cfg.Ignored) QLOG("⚠ 无法识别的设置 {}，使用默认值", ignored);
  const config::Limits& limits = cfg.limits;

  // A keys file that cannot be read as a whole stops start-up: serving without the keys meant
  // would open every user's data, and serving with part of them would refuse clients at random.
  std::shared_ptr<access::KeyRing> keys;
  if (!cfg.APIKeysFile.empty()) {
    auto opened = access::KeyRing::Open(cfg.APIKeysFile);
    if (!opened) {
      QLOG("API 密钥文件有误，服务未启动: {}", opened.error().message());
      return 1;
    }
    keys = std::move(*opened);
    QLOG("🔑 访问控制已开启: 从 {} 载入 {} 个 API 密钥", keys->path(), keys->current()->size());
    if (keys->current()->size() == 0) {
      QLOG("⚠ API 密钥文件中没有密钥，除健康检查外的请求都将被拒绝");
    }
  }

  // Made before the io_context and destroyed after it: connections it counts may end with it.
  std::unique_ptr<metrics::Metrics> metricsOn;
  if (!cfg.MetricsAddr.empty()) metricsOn = std::make_unique<metrics::Metrics>();
  metrics::Installation installation(metricsOn.get());

  asio::io_context io(1);

  // The first connection attempt finishes before anything else starts.
  store::StoreOptions storeOptions;
  storeOptions.pool.statementTimeout = limits.statementTimeout;
  storeOptions.pool.connectTimeout = limits.connectTimeout;
  storeOptions.pool.transactionPooling = cfg.TransactionPooling;
  storeOptions.intakeLock = cfg.IntakeUserLock;
  storeOptions.textSearchIndexes = cfg.TextSearchIndexes;
  storeOptions.longPattern = static_cast<size_t>(limits.longPattern);
  storeOptions.longPatternSearches = static_cast<size_t>(limits.longPatternSearches);
  storeOptions.longSearchWait = limits.longSearchWait;
  storeOptions.consolidations = static_cast<size_t>(limits.consolidations);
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
  app::App application(io, st, server,
                       handler::InputLimits{limits.queryTextLimit, limits.importBodyLimit}, keys,
                       metricsOn.get());
  std::optional<metrics::MetricsServer> metricsServer;
  if (metricsOn) {
    metricsServer.emplace(io, *metricsOn);
    if (Status listening = metricsServer->listen(cfg.MetricsAddr); !listening) {
      QLOG("指标服务启动失败 ({}): {}", cfg.MetricsAddr, listening.error().message());
      ::_exit(1);
    }
    metricsServer->start();
    QLOG("📈 指标已开启: http://{}/metrics", cfg.MetricsAddr);
  }

  QLOG("🚀 Quillery 已启动在端口 {}", cfg.Port);
  if (Status listening = application.server().listen(config::listenAddress(cfg)); !listening) {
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
        if (metricsServer) metricsServer->close();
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

  // Without keys SIGHUP keeps its default action, as it always had.
  std::optional<asio::signal_set> hangups;
  std::function<void(const boost::system::error_code&, int)> onHangup =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        const size_t before = keys->current()->size();
        if (Status reloaded = keys->reload(); !reloaded) {
          QLOG("重新载入 API 密钥失败，继续使用原有的 {} 个密钥: {}", before,
               reloaded.error().message());
        } else {
          QLOG("🔑 API 密钥已重新载入: {} 个", keys->current()->size());
        }
        hangups->async_wait(onHangup);
      };
  if (keys) {
    hangups.emplace(io, SIGHUP);
    hangups->async_wait(onHangup);
  }
  io.run();
  // The job on the worker (told to stop: every request's context is cancelled by now) ends, and
  // the jobs never run are destroyed with the frames waiting for them, while the io_context they
  // belong to still exists.
  compute::Shutdown();
  return 0;
}

// Answers whose body is produced while it is sent: framing at and around the threshold, failures
// before and after the head, a client that does not read, a client that leaves.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "integration/http/raw_http.hpp"
#include "integration/http/test_server.hpp"
#include "platform/http/form.hpp"
#include "platform/http/server.hpp"

namespace quillery::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::ServerThread;

const size_t kThreshold = ServerSettings{}.streamThreshold;

std::string bodyOf(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

size_t param(const Request& req, std::string_view key, size_t fallback) {
  auto v = FormValue(req.rawQuery, key);
  return v && !v->empty() ? std::stoul(*v) : fallback;
}

// "/buffered?n=N": N bytes in one buffered body. "/produce?n=N&piece=P": the same N bytes
// produced P at a time. "/fail?after=N": N bytes produced, then a failure whose answer is 503.
// "/endless?piece=P": P bytes at a time until a write is refused. "/wait": one byte, then waits
// for its context to be cancelled.
class StreamApp {
 public:
  StreamApp() {
    buffered_ = router.add("/buffered");
    produce_ = router.add("/produce");
    fail_ = router.add("/fail");
    endless_ = router.add("/endless");
    wait_ = router.add("/wait");
  }

  Server::Handler handler() {
    return [this](int route, Request& req) { return handle(route, req); };
  }

  Router router;
  std::atomic<size_t> produced{0};  // by "/endless"
  std::atomic<int> refusals{0};     // writes refused, every route
  std::promise<void> started;       // "/wait" is waiting
  std::promise<bool> ended;         // "/endless" or "/wait" ended; "/wait": its context cancelled

 private:
  asio::awaitable<Response> handle(int route, Request& req) {
    Response r{200, {{"Content-Type", "text/plain"}}, {}};
    if (route == buffered_) {
      r.body = bodyOf(param(req, "n", 0));
    } else if (route == produce_) {
      r.producer = [this, n = param(req, "n", 0), piece = param(req, "piece", 1000)](
                       Context, BodyWriter& out) -> asio::awaitable<Produced> {
        const std::string body = bodyOf(n);
        for (size_t at = 0; at < n; at += piece) {
          if (!co_await out.write(std::string_view(body).substr(at, piece))) ++refusals;
        }
        co_return Produced{};
      };
    } else if (route == fail_) {
      r.producer = [n = param(req, "after", 0)](Context,
                                                BodyWriter& out) -> asio::awaitable<Produced> {
        const std::string body = bodyOf(n);
        (void)co_await out.write(body);
        co_return std::unexpected(Response{
            503, {{"Content-Type", "application/json"}}, "{\"error\":\"producer failed\"}\n"});
      };
    } else if (route == endless_) {
      r.producer = [this, piece = param(req, "piece", 16384)](
                       Context, BodyWriter& out) -> asio::awaitable<Produced> {
        const std::string chunk = bodyOf(piece);
        // A bound for a server that fails to hold the producer back, so the test fails rather
        // than the machine.
        while (produced < (256u << 20)) {
          if (!co_await out.write(chunk)) {
            ++refusals;
            break;
          }
          produced += chunk.size();
        }
        ended.set_value(false);
        co_return Produced{};
      };
    } else if (route == wait_) {
      r.producer = [this](Context ctx, BodyWriter& out) -> asio::awaitable<Produced> {
        (void)co_await out.write("x");
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        auto registration = ctx.onCancel([&timer] { timer.cancel(); });
        started.set_value();
        if (!ctx.cancelled()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        ended.set_value(ctx.cancelled());
        co_return Produced{};
      };
    }
    co_return r;
  }

  int buffered_, produce_, fail_, endless_, wait_;
};

std::string withoutDate(std::string bytes) {
  for (size_t at; (at = bytes.find("\r\nDate: ")) != std::string::npos;) {
    bytes.erase(at, bytes.find("\r\n", at + 2) - at);
  }
  return bytes;
}

// Every byte the server sends for `request` and a 404 asked for after it on the same connection
// (whose answer closes it), Date lines left out.
std::string exchange(unsigned short port, const std::string& request) {
  RawClient client(port);
  client.send(request + "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n");
  return withoutDate(client.readToEnd());
}

const std::string kNotFoundClosing =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "404 page not found\n";

struct Chunked {
  std::string body;
  std::vector<size_t> sizes;  // of the data chunks, in order
  bool ended = false;         // the last chunk arrived
};

// The chunked body that starts at `bytes`.
Chunked decodeChunks(std::string_view bytes) {
  Chunked out;
  for (;;) {
    size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return out;
    size_t size = std::stoul(std::string(bytes.substr(0, eol)), nullptr, 16);
    bytes.remove_prefix(eol + 2);
    if (size == 0) {
      out.ended = bytes.starts_with("\r\n");
      return out;
    }
    if (bytes.size() < size + 2 || bytes.substr(size, 2) != "\r\n") return out;
    out.body.append(bytes.substr(0, size));
    out.sizes.push_back(size);
    bytes.remove_prefix(size + 2);
  }
}

TEST(HttpStreaming, ProducedAnswersWithinTheThresholdAreByteForByteBufferedOnes) {
  StreamApp app;
  ServerThread server(app.router, app.handler());
  struct Size {
    size_t n, piece;
  };
  const Size sizes[] = {
      {0, 1}, {1, 1}, {kThreshold - 1, 1000}, {kThreshold, 1000}, {kThreshold, kThreshold}};
  const std::string styles[] = {
      "GET {} HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "GET {} HTTP/1.0\r\n\r\n",
      "GET {} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HEAD {} HTTP/1.1\r\nHost: t\r\n\r\n"};
  for (const Size& size : sizes) {
    for (const std::string& style : styles) {
      const std::string n = std::to_string(size.n);
      SCOPED_TRACE(n + " bytes, " + style);
      const std::string produced = exchange(
          server.port(), fmt::format(fmt::runtime(style),
                                     "/produce?n=" + n + "&piece=" + std::to_string(size.piece)));
      const std::string buffered =
          exchange(server.port(), fmt::format(fmt::runtime(style), "/buffered?n=" + n));
      EXPECT_NE(produced.find("\r\nContent-Length: " + n + "\r\n"), std::string::npos);
      EXPECT_TRUE(produced == buffered);
    }
  }
  EXPECT_EQ(app.refusals, 0);
}

TEST(HttpStreaming, LongerAnswersGoOutChunkedOrUntilTheConnectionCloses) {
  StreamApp app;
  ServerThread server(app.router, app.handler());
  const std::string over = std::to_string(kThreshold + 1);
  const std::string body = bodyOf(kThreshold + 1);
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";

  // One byte past the threshold: one chunk, the last chunk, and the connection goes on.
  EXPECT_TRUE(exchange(server.port(), "GET /produce?n=" + over + "&piece=1000 HTTP/1.1\r\n\r\n") ==
              chunkedHead + fmt::format("{:x}\r\n", kThreshold + 1) + body + "\r\n0\r\n\r\n" +
                  kNotFoundClosing);
  // HTTP/1.0 has no chunks: the body ends with the connection, keep-alive asked for or not.
  EXPECT_TRUE(exchange(server.port(),
                       "GET /produce?n=" + over + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") ==
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
  // HEAD: the head a GET would get; the producer is stopped there and the connection goes on.
  EXPECT_EQ(exchange(server.port(), "HEAD /produce?n=" + over + "&piece=1000 HTTP/1.1\r\n\r\n"),
            chunkedHead + kNotFoundClosing);
  EXPECT_EQ(app.refusals, 1);

  // Many small pieces: chunks of just over the threshold, held back no longer than that.
  const size_t n = 5 * kThreshold + 123, piece = 4096;
  std::string bytes =
      exchange(server.port(), fmt::format("GET /produce?n={}&piece={} HTTP/1.1\r\n\r\n", n, piece));
  ASSERT_TRUE(bytes.starts_with(chunkedHead));
  ASSERT_TRUE(bytes.ends_with("0\r\n\r\n" + kNotFoundClosing));
  Chunked chunks = decodeChunks(std::string_view(bytes).substr(chunkedHead.size()));
  EXPECT_TRUE(chunks.ended);
  EXPECT_TRUE(chunks.body == bodyOf(n));
  ASSERT_FALSE(chunks.sizes.empty());
  for (size_t i = 0; i + 1 < chunks.sizes.size(); ++i) {
    EXPECT_GT(chunks.sizes[i], kThreshold) << i;
    EXPECT_LE(chunks.sizes[i], kThreshold + piece) << i;
  }
  EXPECT_LE(chunks.sizes.back(), kThreshold);
}

TEST(HttpStreaming, AProducerThatFailsIsAnsweredBeforeItsHeadAndCutShortAfter) {
  StreamApp app;
  ServerThread server(app.router, app.handler());
  EXPECT_EQ(exchange(server.port(), "GET /fail?after=10 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "Content-Length: 28\r\n\r\n{\"error\":\"producer failed\"}\n" +
                kNotFoundClosing);
  // Past the head the status stands: the connection ends without the last chunk, and nothing
  // after it is answered.
  const std::string cut =
      exchange(server.port(), fmt::format("GET /fail?after={} HTTP/1.1\r\n\r\n", kThreshold + 1));
  EXPECT_TRUE(cut ==
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  fmt::format("{:x}\r\n", kThreshold + 1) + bodyOf(kThreshold + 1) + "\r\n");
}

TEST(HttpStreaming, AClientThatDoesNotReadHoldsTheProducerBack) {
  StreamApp app;
  ServerThread server(app.router, app.handler());
  auto ended = app.ended.get_future();
  RawClient client(server.port(), 64 << 10);
  client.send("GET /endless?piece=16384 HTTP/1.1\r\nHost: t\r\n\r\n");

  // Waits until the producer stops making progress.
  auto stalled = [&] {
    size_t last = app.produced;
    for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 400; ++rounds) {
      std::this_thread::sleep_for(50ms);
      size_t now = app.produced;
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  };
  const size_t held = stalled();
  EXPECT_GT(held, kThreshold);
  // The socket buffers on both sides (at most 4 MiB sending, the client's fixed 128 KiB) and the
  // one chunk the server holds: nothing grows with what the producer would write.
  EXPECT_LT(held, size_t{8} << 20);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);

  // It was waiting for the client: reading lets it go on.
  client.readAtLeast(held + (4 << 20));
  EXPECT_GT(stalled(), held + (2 << 20));

  // A client that leaves refuses the next write, and the producer ends.
  client.close();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(app.refusals, 1);
}

TEST(HttpStreaming, ClientLeavingOrServerClosingCancelsTheProducersContext) {
  for (bool serverCloses : {false, true}) {
    SCOPED_TRACE(serverCloses ? "server closes" : "client leaves");
    StreamApp app;
    ServerThread server(app.router, app.handler());
    auto started = app.started.get_future();
    auto cancelled = app.ended.get_future();
    RawClient client(server.port());
    client.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    if (serverCloses) {
      server.closeServer();
      EXPECT_TRUE(client.closedByServer());  // the held-back byte never went out
    } else {
      client.close();
    }
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
    if (!serverCloses) {
      EXPECT_TRUE(exchange(server.port(), "GET /produce?n=3 HTTP/1.1\r\n\r\n")
                      .starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                   "Content-Length: 3\r\n\r\nabc"));
    }
  }
}

TEST(ServeBytes, RunsProducedAnswersToo) {
  StreamApp app;
  const std::string out = withoutDate(serveBytes(
      app.router, app.handler(),
      fmt::format("GET /produce?n={}&piece=1000 HTTP/1.1\r\n\r\nGET /produce?n=2 HTTP/1.1\r\n\r\n",
                  kThreshold + 1)));
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_TRUE(out ==
              chunkedHead + fmt::format("{:x}\r\n", kThreshold + 1) + bodyOf(kThreshold + 1) +
                  "\r\n0\r\n\r\n" +
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nab");
}

}  // namespace
}  // namespace quillery::http

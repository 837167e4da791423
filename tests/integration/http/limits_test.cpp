// What one client may cost the server: the bytes of a chunked body's framing, the request bytes
// held across connections, and the answers that go out while produced (how many at once, how long
// one may wait for its client).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "integration/http/raw_http.hpp"
#include "integration/http/test_server.hpp"
#include "platform/http/form.hpp"
#include "platform/http/server.hpp"

namespace quillery::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::RawResponse;
using testing::ServerThread;
using Headers = std::vector<std::pair<std::string, std::string>>;

const size_t kThreshold = ServerSettings{}.streamThreshold;
const std::string kBusy = "{\"error\":\"服务器繁忙，请稍后重试\"}\n";

size_t param(const Request& req, std::string_view key, size_t fallback) {
  auto v = FormValue(req.rawQuery, key);
  return v && !v->empty() ? std::stoul(*v) : fallback;
}

// "/size": the size of the body it got. "/produce?n=N": N bytes produced 4 KiB at a time; with
// "&reserve=1" it first takes a place among the large answers, and counts in `began` once it has.
// "/endless": 16 KiB at a time until a write is refused.
class LimitsApp {
 public:
  LimitsApp() {
    size_ = router.add("/size");
    produce_ = router.add("/produce");
    endless_ = router.add("/endless");
  }

  Server::Handler handler() {
    return [this](int route, Request& req) { return handle(route, req); };
  }

  Router router;
  std::atomic<size_t> produced{0};
  std::atomic<int> began{0};
  std::promise<void> ended;  // "/endless" stopped

 private:
  asio::awaitable<Response> handle(int route, Request& req) {
    Response r{200, {{"Content-Type", "text/plain"}}, {}};
    if (route == size_) {
      r.body = std::to_string(req.body.size());
    } else if (route == produce_) {
      r.producer = [this, n = param(req, "n", 0), reserve = param(req, "reserve", 0)](
                       Context, BodyWriter& out) -> asio::awaitable<Produced> {
        if (reserve != 0) {
          if (Status placed = co_await out.reserve(); !placed) co_return Produced{};
          ++began;
        }
        const std::string piece(4096, 'p');
        for (size_t at = 0; at < n; at += piece.size()) {
          const std::string_view part = std::string_view(piece).substr(0, n - at);
          Status written = co_await out.write(part);
          if (!written) break;
        }
        co_return Produced{};
      };
    } else if (route == endless_) {
      r.producer = [this](Context, BodyWriter& out) -> asio::awaitable<Produced> {
        const std::string piece(16384, 'e');
        while (produced < (256u << 20)) {
          Status written = co_await out.write(piece);
          if (!written) break;
          produced += piece.size();
        }
        ended.set_value();
        co_return Produced{};
      };
    }
    co_return r;
  }

  int size_, produce_, endless_;
};

std::string chunkedPost(std::string_view chunks) {
  return "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(chunks);
}

TEST(HttpLimits, ChunkExtensionsAndTrailersCountWithTheHead) {
  ServerSettings settings;
  settings.headerLimit = 1024;
  LimitsApp app;
  ServerThread server(app.router, app.handler(), settings);

  std::string manyExtensions;
  for (int i = 0; i < 20; ++i) manyExtensions += "1;name=" + std::string(60, 'v') + "\r\nx\r\n";
  struct Case {
    std::string name;
    std::string request;  // never finished when it is to be refused
    std::string statusLine, body;
  };
  const Case cases[] = {
      {"one extension past the limit", chunkedPost("1;" + std::string(8000, 'x')),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"the extensions of many chunks together", chunkedPost(manyExtensions),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"a trailer field past the limit",
       chunkedPost("1\r\nx\r\n0\r\nX-T: " + std::string(8000, 't')),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"a size line without end", chunkedPost(std::string(8000, '0')),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"extensions and a trailer within the limit",
       chunkedPost("3;a=b\r\nabc\r\n2;c\r\nde\r\n0;end\r\nX-T: " + std::string(500, 't') +
                   "\r\n\r\n"),
       "HTTP/1.1 200 OK", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    RawResponse r = client.read();
    EXPECT_EQ(r.statusLine, c.statusLine);
    EXPECT_EQ(r.body, c.body);
    if (c.statusLine.ends_with("OK")) continue;
    EXPECT_EQ(r.header("Connection"), "close");
    client.shutdownSend();
    EXPECT_TRUE(client.closedByServer());
  }
}

// Sends a POST to "/size" declaring `declared` bytes and sending `sent` of them.
void postPart(RawClient& client, size_t declared, size_t sent) {
  client.send(
      fmt::format("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", declared));
  client.send(std::string(sent, 'b'));
}

TEST(HttpLimits, RequestBytesShareOneBudgetAcrossConnections) {
  ServerSettings settings;
  settings.requestBudget = 256 << 10;
  settings.requestBudgetWait = 1s;
  LimitsApp app;
  ServerThread server(app.router, app.handler(), settings);
  const Headers busyHeaders = {{"Content-Type", "application/json"},
                               {"Connection", "close"},
                               {"Content-Length", std::to_string(kBusy.size())}};

  // One client holds an unfinished body that takes most of the budget.
  RawClient holder(server.port());
  postPart(holder, 200 << 10, 150 << 10);
  while (server.stats().requestBytes < (128u << 10)) std::this_thread::sleep_for(5ms);

  // Requests within a connection's allowance do not need the budget.
  for (int i = 0; i < 3; ++i) {
    RawClient small(server.port());
    postPart(small, 1000, 1000);
    EXPECT_EQ(small.read().body, "1000");
  }

  // A body that needs the budget waits for it, and is refused once the wait is over.
  RawClient waiter(server.port());
  postPart(waiter, 100 << 10, 100 << 10);
  RawResponse refused = waiter.read();
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.headersButDate(), busyHeaders);
  EXPECT_EQ(refused.body, kBusy);

  // The holder finishes: its bytes go back once it is answered, and the next body passes.
  holder.send(std::string(50 << 10, 'b'));
  EXPECT_EQ(holder.read().body, std::to_string(200 << 10));
  RawClient after(server.port());
  postPart(after, 100 << 10, 100 << 10);
  EXPECT_EQ(after.read().body, std::to_string(100 << 10));

  // A body that could never fit is refused without waiting.
  ServerSettings patient = settings;
  patient.requestBudgetWait = 60s;
  ServerThread strict(app.router, app.handler(), patient);
  RawClient huge(strict.port());
  postPart(huge, 600 << 10, 600 << 10);
  RawResponse never = huge.read();  // the client gives up after 10 s: a wait would fail here
  EXPECT_EQ(never.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(never.body, kBusy);
}

TEST(HttpLimits, ProducedAnswersPastTheThresholdAreFewAndMayNotStallForever) {
  ServerSettings settings;
  settings.maxStreams = 1;
  settings.streamStallTimeout = 1s;
  LimitsApp app;
  ServerThread server(app.router, app.handler(), settings);
  auto ended = app.ended.get_future();
  const std::string large = std::to_string(3 * kThreshold);

  // A client that does not read takes the one place.
  RawClient stalled(server.port(), 64 << 10);
  stalled.send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");
  while (app.produced < kThreshold) std::this_thread::sleep_for(10ms);

  // Another large answer is refused before any of it is sent; the connection goes on, and
  // answers within the threshold are not held back.
  RawClient other(server.port());
  other.send("GET /produce?n=" + large + " HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse busy = other.read();
  EXPECT_EQ(busy.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.body, kBusy);
  other.send("GET /produce?n=100 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(other.read().body, std::string(100, 'p'));

  // An answer that asks for its place before it does any work is refused before it starts, however
  // small it would have been; for HEAD it needs none.
  other.send("GET /produce?n=100&reserve=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  busy = other.read();
  EXPECT_EQ(busy.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.body, kBusy);
  EXPECT_EQ(app.began, 0);
  other.send("HEAD /produce?n=100&reserve=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse head = other.read(true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Content-Length"), "100");
  EXPECT_EQ(app.began, 1);

  // The stalled answer is abandoned once its client has taken nothing for the stall limit: the
  // producer's write is refused and the connection closed.
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  const std::string got = stalled.readToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(got.ends_with("0\r\n\r\n"));

  // The place is free again. A reserved answer that stays small goes out whole with its length,
  // and gives its place back.
  other.send("GET /produce?n=100&reserve=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse reserved = other.read();
  EXPECT_EQ(reserved.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reserved.body, std::string(100, 'p'));
  EXPECT_EQ(app.began, 2);
  other.send("GET /produce?n=" + large + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string whole = other.readToEnd();
  EXPECT_NE(whole.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(whole.ends_with("\r\n0\r\n\r\n"));
}

}  // namespace
}  // namespace quillery::http

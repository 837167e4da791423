// What the server tells its observer: one event per connection and per request with the route,
// method and the status that went out, every byte read and written, and the requests it refused
// unread.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/server.hpp"

namespace quillery::http {
namespace {

namespace asio = boost::asio;

// Runs scripted raw connections through serveBytes and compares what the server reports with what
// each one should cause. The recorder turns callbacks into short strings in one list, so a
// comparison checks their order as well as their content, while byte totals and requests in
// progress are kept as numbers. Each case gets a new recorder, but the router, handler and limits
// are shared by them all.
class Recorder final : public Observer {
 public:
  std::vector<std::string> events;
  size_t read = 0;
  size_t written = 0;
  // Ends at 0 only when starts and ends balance. The refused cases expect no requestDone event, so
  // there it also shows that requestStarted was not called.
  int inFlight = 0;

  void connectionOpened() override { events.push_back("open"); }
  void connectionClosed() override { events.push_back("close"); }
  void bytesRead(size_t n) override { read += n; }
  void bytesWritten(size_t n) override { written += n; }
  void requestStarted() override { ++inFlight; }
  void requestDone(int route, std::string_view method, unsigned status,
                   std::chrono::steady_clock::duration took) override {
    --inFlight;
    EXPECT_GE(took.count(), 0);
    events.push_back(std::to_string(route) + " " + std::string(method) + " " +
                     std::to_string(status));
  }
  void refused(Refusal why) override {
    events.push_back(why == Refusal::BodyTooLarge      ? "refused body"
                     : why == Refusal::HeadersTooLarge ? "refused headers"
                                                       : "refused busy");
  }
};

TEST(ServerObserver, ReportsEveryRequestByRouteWithTheStatusThatWentOut) {
  Router router;
  const int ok = router.add("/ok");
  const int gone = router.add("/gone/");
  // The coroutine reads ok through the lambda's captures, so the lambda must outlive every answer
  // it produces.
  Server::Handler handler = [&](int route, Request&) -> asio::awaitable<Response> {
    co_return route == ok ? Response{200, {}, "fine"} : Response{404, {}, "no"};
  };
  ServerSettings settings;
  // The body case declares 17 bytes, one more than this; the head case passes 1024 with a single
  // 2000-byte value.
  settings.bodyLimit = 16;
  settings.headerLimit = 1024;
  struct Case {
    std::string name, input;
    std::vector<std::string> events;
  } cases[] = {
      {"routed, pipelined, any method as sent",
       "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"
       "get /gone/x HTTP/1.1\r\nHost: h\r\n\r\n"
       "HEAD /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"open", std::to_string(ok) + " GET 200", std::to_string(gone) + " get 404",
        std::to_string(ok) + " HEAD 200", "close"}},
      {"the router's own answers have no route",
       "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\nGET /ok/../ok HTTP/1.1\r\nHost: h\r\n\r\n",
       {"open", "-1 GET 404", "-1 GET 307", "close"}},
      {"a body past the limit is refused unread",
       "POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n12345678901234567",
       {"open", "refused body", "close"}},
      {"so is a head past the limit",
       "GET /ok HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       {"open", "refused headers", "close"}},
      {"a client that leaves before a request", "", {"open", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // A plain pointer to this pass's recorder, set again each time because the previous one is
    // already destroyed.
    settings.observer = &rec;
    const std::string out = serveBytes(router, handler, c.input, settings);
    EXPECT_EQ(rec.events, c.events);
    EXPECT_EQ(rec.written, out.size());
    // Covers the refused cases too: the 17 body bytes turned away still count as read.
    EXPECT_EQ(rec.read, c.input.size());
    EXPECT_EQ(rec.inFlight, 0);
  }
}

}  // namespace
}  // namespace quillery::http

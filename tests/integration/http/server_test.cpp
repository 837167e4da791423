/*
 * Drives the HTTP server through real loopback sockets with raw request bytes, and compares what
 * comes back with exact status lines, header lists and bodies. In most tests a fixture pairs a
 * small routing application with a server running on its own thread, and a raw client sends bytes
 * and reads answers. The "/slow" route shares two promises with the test thread, which let a test
 * act while a request is in progress and then learn how it ended. The listening tests build a
 * server directly to examine address parsing and bind errors, and the last test runs a session
 * over bytes in memory. A connection is often used again, or a fresh one opened, after the main
 * check to show that the server still serves.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "integration/http/raw_http.hpp"
#include "integration/http/test_server.hpp"

namespace quillery::http {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Upper bound for waiting on a future. A wait returns as soon as the value is set, so only a
// failing test takes this long.
constexpr auto kWait = std::chrono::seconds(10);

// A few routes and a trivial handler: "/echo" answers with what it received, "/items/" with the
// decoded path in a header, "/slow" waits until its request is cancelled, "/boom" throws.
class TestApp {
 public:
  // The number add() returns for each pattern is what the server later passes to handle() as
  // `route`. "/items/" ends in a slash and also takes longer paths, such as "/items/z".
  TestApp() {
    echo_ = router.add("/echo");
    items_ = router.add("/items/");
    slow_ = router.add("/slow");
    boom_ = router.add("/boom");
    who_ = router.add("/who");
  }

  // Runs as a coroutine holding a reference to `req`, so the request has to live until the answer
  // is returned. A route that matches none of the comparisons falls through to the waiting code,
  // which is how "/slow" is served.
  asio::awaitable<Response> handle(int route, Request& req) {
    if (route == echo_) {
      co_return Response{200,
                         {{"Content-Type", "text/plain; charset=utf-8"}},
                         req.method + " " + req.path + " q=" + req.rawQuery + " body=" + req.body};
    }
    if (route == items_) co_return Response{201, {{"X-Path", req.path}}, {}};
    // Thrown inside the coroutine, so the exception surfaces where the server awaits the answer,
    // not where the handler is called.
    if (route == boom_) throw std::runtime_error("boom");
    if (route == who_) {
      co_return Response{200, {}, req.authorization.value_or("(none)") + " from " + req.peer};
    }
    // An expiry at the maximum time point means the timer doesn't run out in practice; cancelling
    // it is what wakes the handler.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    // The callback refers to the local timer. The registration is declared after it and is
    // therefore destroyed first, while the timer still exists.
    auto registration = req.ctx.onCancel([&timer] { timer.cancel(); });
    // A promise accepts one value, so a TestApp can serve "/slow" once; a second request would
    // throw here.
    slowStarted.set_value();
    // Cancelling a timer affects only waits already pending. If the context was cancelled before
    // this point, the callback had nothing to wake, and without the check the wait would not end.
    // as_tuple returns the cancellation error as a value instead of throwing, so the next line
    // still runs.
    if (!req.ctx.cancelled()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    slowCancelled.set_value(req.ctx.cancelled());
    co_return Response{200, {}, "late"};
  }

  Server::Handler handler() {
    // The lambda captures `this`, so the TestApp must stay in place for as long as a server holds
    // the handler. It isn't a coroutine itself: it passes the pointer on to handle(), whose frame
    // doesn't depend on the lambda object.
    return [this](int route, Request& req) { return handle(route, req); };
  }

  Router router;
  std::promise<void> slowStarted;
  std::promise<bool> slowCancelled;

 private:
  int echo_, items_, slow_, boom_, who_;
};

// Member order matters: `app` is built before the server thread that refers to its router and
// handler, and is destroyed after that thread has been joined.
class TestServer {
 public:
  explicit TestServer(ServerSettings settings = {})
      : thread_(app.router, app.handler(), settings) {}

  unsigned short port() const { return thread_.port(); }
  // Returns once close() has run on the server's thread. The ServerThread destructor closes again,
  // so close() runs twice in a test that calls this.
  void closeServer() { thread_.closeServer(); }

  TestApp app;

 private:
  testing::ServerThread thread_;
};

// The value changes with the clock, so its shape is checked rather than its text. A failed ASSERT
// returns from this helper only, and the calling test goes on.
void expectDate(const RawResponse& r) {
  auto date = r.header("Date");
  ASSERT_TRUE(date.has_value());
  EXPECT_TRUE(std::regex_match(
      *date,
      std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << *date;
}

// Asks for no closing, so under HTTP/1.1 the connection stays usable after the answer.
constexpr std::string_view kFollowUp = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(HttpServer, AnswersByteForByte) {
  TestServer server;
  struct Case {
    std::string name, request, statusLine;
    Headers headers;  // all but Date, in order
    std::string body;
    // Set where the server must end the connection after its answer, whether or not the answer
    // says "Connection: close". The HTTP/1.0 asterisk case closes without that header although the
    // client asked for keep-alive.
    bool closes = false;
    bool head = false;
  };
  // The link text is HTML, so the query's "&" appears as "&amp;" here but stays plain in the
  // Location header. "%20" is left encoded in both.
  const std::string note = "<a href=\"/echo?x=1&amp;y=%20\">Temporary Redirect</a>.\n\n";
  // The lengths for "/echo" follow from its format: "PUT /echo" is 9 bytes, " q=a=b+c" 8 and "
  // body=hello" 11, which gives 28. The redirect cases clean the path first, so "/a/..//echo" and
  // "//echo/." both become "/echo".
  const Case cases[] = {
      {"not found",
       "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Length", "19"}},
       "404 page not found\n"},
      {"redirect on GET keeps the query",
       "GET /a/..//echo?x=1&y=%20 HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect",
       {{"Location", "/echo?x=1&y=%20"},
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Length", std::to_string(note.size())}},
       note},
      {"redirect on POST has no note",
       "POST //echo/.?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 307 Temporary Redirect",
       {{"Location", "/echo?q=1"}, {"Content-Length", "0"}},
       ""},
      {"asterisk",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {{"Connection", "close"}, {"Content-Length", "0"}},
       "",
       true},
      {"asterisk from HTTP/1.0",
       "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {{"Content-Length", "0"}},
       "",
       true},
      {"route",
       "PUT /echo?a=b+c HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "28"}},
       "PUT /echo q=a=b+c body=hello"},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "24"}},
       "POST /echo q= body=abcde"},
      {"HEAD carries the length of the body it leaves out",
       "HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "19"}},
       "",
       false,
       true},
      {"decoded path",
       "GET /items/a%2Fb/c%20d?k=v HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 201 Created",
       {{"X-Path", "/items/a/b/c d"}, {"Content-Length", "0"}},
       ""},
      {"bad escape",
       "GET /items/%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Connection", "close"},
        {"Content-Length", "15"}},
       "400 Bad Request",
       true},
      {"malformed request",
       "BLAH\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Connection", "close"},
        {"Content-Length", "15"}},
       "400 Bad Request",
       true},
      {"client asks to close",
       "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "18"},
        {"Connection", "close"}},
       "GET /echo q= body=",
       true},
      {"HTTP/1.0 closes by default",
       "GET /echo HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "18"}},
       "GET /echo q= body=",
       true},
      {"HTTP/1.0 keep-alive",
       "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "18"},
        {"Connection", "keep-alive"}},
       "GET /echo q= body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection because several of them end it; the server is shared by
    // all.
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    // A HEAD answer announces a length, 19 in this table, with no bytes behind it, so the reader
    // has to be told not to expect a body.
    RawResponse r = client.read(c.head);
    EXPECT_EQ(r.statusLine, c.statusLine);
    // Compares names, values and order. Refusals put Connection before Content-Length, while
    // ordinary answers put it after.
    EXPECT_EQ(r.headersButDate(), c.headers);
    EXPECT_EQ(r.body, c.body);
    expectDate(r);
    if (c.closes) {
      EXPECT_TRUE(client.closedByServer());
    } else {
      // Still open, and nothing stray (such as a HEAD body) ahead of the next answer.
      client.send(kFollowUp);
      EXPECT_EQ(client.read().body, "GET /echo q= body=");
    }
  }
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer server;
  RawClient client(server.port());
  client.send("GET /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read().body, "GET /echo q=n=1 body=");
  client.send("GET /echo?n=2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read().body, "GET /echo q=n=2 body=");
  // Three requests go out in one send. The POST body is the single byte "x" with the next request
  // right behind it, so reading a byte too many or too few would spoil the following answers. The
  // 404 in the middle must not end the connection.
  client.send(
      "POST /echo?n=3 HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx"
      "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /items/z HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read().body, "POST /echo q=n=3 body=x");
  EXPECT_EQ(client.read().statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(client.read().header("X-Path"), "/items/z");
}

// Only a server told to identify clients hands requests their Authorization fields (joined as a
// list when sent twice) and the client's address.
TEST(HttpServer, IdentifiesClientsOnlyWhenAskedTo) {
  for (bool identify : {false, true}) {
    SCOPED_TRACE(identify);
    ServerSettings settings;
    settings.identifyClients = identify;
    TestServer server(settings);
    RawClient client(server.port());
    client.send("GET /who HTTP/1.1\r\nHost: t\r\n\r\n");
    // The handler prints "(none)" for an absent authorization, and an empty peer leaves nothing
    // after "from ".
    EXPECT_EQ(client.read().body, identify ? "(none) from 127.0.0.1" : "(none) from ");
    // The second field name is in lower case and its value has extra spaces around it: names match
    // regardless of case, and values are trimmed before being joined with ", ".
    client.send(
        "GET /who HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer a\r\n"
        "authorization:  Bearer b \r\n\r\n");
    EXPECT_EQ(client.read().body, identify ? "Bearer a, Bearer b from 127.0.0.1" : "(none) from ");
  }
}

TEST(HttpServer, RefusesOversizedRequests) {
  ServerSettings settings;
  settings.headerLimit = 1024;
  settings.bodyLimit = 16;
  TestServer server(settings);
  // Content-Length counts bytes, so the table takes size() of this UTF-8 text, which is larger
  // than its number of characters.
  const std::string tooLarge = "{\"error\":\"请求体过大\"}\n";
  struct Case {
    std::string name, request, statusLine;
    Headers headers;
    std::string body;
  };
  // With a body limit of 16, a declared length of 17 is one too many. In the chunked case each
  // size "a" is hexadecimal for 10, so either chunk fits alone but together they make 20. Where
  // the body is never sent, the answer has to come from the declared length alone.
  const Case cases[] = {
      {"declared length over the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'),
       "HTTP/1.1 413 Payload Too Large",
       {{"Content-Type", "application/json"},
        {"Connection", "close"},
        {"Content-Length", std::to_string(tooLarge.size())}},
       tooLarge},
      {"declared length far over the limit, body not sent",
       "PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       {{"Content-Type", "application/json"},
        {"Connection", "close"},
        {"Content-Length", std::to_string(tooLarge.size())}},
       tooLarge},
      {"chunks adding up past the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       {{"Content-Type", "application/json"},
        {"Connection", "close"},
        {"Content-Length", std::to_string(tooLarge.size())}},
       tooLarge},
      {"header over the limit",
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Connection", "close"},
        {"Content-Length", "35"}},
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    RawResponse r = client.read();
    EXPECT_EQ(r.statusLine, c.statusLine);
    EXPECT_EQ(r.headersButDate(), c.headers);
    EXPECT_EQ(r.body, c.body);
    // Ends the client's sending side, so the server sees the end of input before its closing is
    // checked.
    client.shutdownSend();
    EXPECT_TRUE(client.closedByServer());
  }

  // At the limit exactly, the body is taken.
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_EQ(client.read().body, "POST /echo q= body=0123456789abcdef");
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyIsSent) {
  TestServer server;
  RawClient client(server.port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this answer arrives; a server that waited for the body first would
  // leave both sides waiting.
  RawResponse interim = client.read();
  EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.headers.empty());
  client.send("abc");
  EXPECT_EQ(client.read().body, "POST /echo q= body=abc");
}

TEST(HttpServer, ClientLeavingMidRequestCancelsItsContext) {
  TestServer server;
  auto started = server.app.slowStarted.get_future();
  auto cancelled = server.app.slowCancelled.get_future();
  RawClient client(server.port());
  client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Makes sure the handler is already running when the client leaves, so that the cancellation
  // reaches a request in progress.
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  client.close();
  // get() blocks without limit, so readiness is asserted first.
  ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());

  // The server goes on serving.
  RawClient next(server.port());
  next.send(kFollowUp);
  EXPECT_EQ(next.read().statusLine, "HTTP/1.1 200 OK");
}

TEST(HttpServer, ClientLeavingBeforeTheRequestEndsLeavesTheServerServing) {
  TestServer server;
  // The input stops inside the request line, after 3 of 10 declared body bytes, and after 2 bytes
  // of a 5-byte chunk.
  for (std::string_view partial :
       {"GET /echo HTT", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    RawClient client(server.port());
    client.send(partial);
    // Only the sending side is shut, so the client can still observe the server closing the
    // connection.
    client.shutdownSend();
    EXPECT_TRUE(client.closedByServer()) << partial;
  }
  RawClient next(server.port());
  next.send(kFollowUp);
  EXPECT_EQ(next.read().statusLine, "HTTP/1.1 200 OK");
}

TEST(HttpServer, AHandlerFaultClosesOnlyItsConnection) {
  TestServer server;
  // Opened before the fault and used again after it, which shows that an existing connection
  // survives as well as the server.
  RawClient other(server.port());
  other.send(kFollowUp);
  EXPECT_EQ(other.read().statusLine, "HTTP/1.1 200 OK");

  RawClient client(server.port());
  client.send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(client.closedByServer());

  other.send(kFollowUp);
  EXPECT_EQ(other.read().statusLine, "HTTP/1.1 200 OK");
}

TEST(HttpServer, CloseEndsBusyAndIdleConnectionsAtOnce) {
  TestServer server;
  auto started = server.app.slowStarted.get_future();
  auto cancelled = server.app.slowCancelled.get_future();
  // Reading a full answer first leaves this connection accepted, kept alive and waiting for its
  // next request.
  RawClient idle(server.port());
  idle.send(kFollowUp);
  EXPECT_EQ(idle.read().statusLine, "HTTP/1.1 200 OK");
  RawClient busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);

  // Taken while the server is open, for the connection attempt made after the close.
  const unsigned short port = server.port();
  server.closeServer();

  EXPECT_TRUE(busy.closedByServer());  // no answer at all
  EXPECT_TRUE(idle.closedByServer());
  ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, ListenRefusesBadAddresses) {
  // The list covers a missing colon or port, 65536 as one past the highest port, signs, spaces,
  // letters, unbalanced brackets, and an IPv6 address without brackets.
  for (std::string_view address : {" 8091", "8091", "", ":", ":65536", ":-1", ":+80", ":http",
                                   ":80 ", ":8o91", "[::1", "::1:0", "[::1]x:0", "a]:0"}) {
    asio::io_context io;
    Router router;
    // The empty handler is never called: start() isn't called and the io_context isn't run, as
    // listen() reports its result directly.
    Server server(io, router, {});
    auto status = server.listen(address);
    ASSERT_FALSE(status.has_value()) << '"' << address << '"';
    EXPECT_FALSE(status.error().message().empty());
    EXPECT_EQ(status.error().message().find('\n'), std::string::npos);
  }
}

TEST(HttpServer, ListenFailsOnAPortInUse) {
  TestServer first;
  asio::io_context io;
  Router router;
  Server second(io, router, {});
  // The first server holds this port for the whole test, so the second bind must fail, and the
  // message has to name the address.
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  auto status = second.listen(address);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find(address), std::string::npos) << status.error().message();
  EXPECT_EQ(status.error().message().find('\n'), std::string::npos);
}

TEST(HttpServer, ListensOnEveryLocalAddressWithAnEmptyHost) {
  for (std::string_view address : {":0", "127.0.0.1:0", "localhost:0", ":00"}) {
    asio::io_context io;
    TestApp app;
    Server server(io, app.router, app.handler());
    auto status = server.listen(address);
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // successful result.
    ASSERT_TRUE(status.has_value()) << address << ": " << status.error().message();
    // Port 0 asks the system to choose, and port() must report the port chosen; ":00" is read as 0
    // too.
    EXPECT_NE(server.port(), 0) << address;
    // Comes before run(), because no work guard is held here and run() returns at once when
    // nothing is pending.
    server.start();
    std::thread thread([&] { io.run(); });
    {
      RawClient client(server.port());  // IPv4 loopback, also through the dual-stack socket
      client.send(kFollowUp);
      EXPECT_EQ(client.read().statusLine, "HTTP/1.1 200 OK") << address;
    }
    // Posted so that close() runs on the thread that is running the server. With no work guard,
    // run() returns once the remaining work has finished, and join() can complete.
    asio::post(io, [&] { server.close(); });
    thread.join();
  }
}

TEST(ServeBytes, RunsTheSessionOverAnInMemoryStream) {
  TestApp app;
  // Five requests go in and four answers are expected. takeResponse() removes each answer from the
  // front of `out`, so the order of the calls follows the order of the requests.
  std::string out = serveBytes(app.router, app.handler(),
                               "GET /echo?a=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                               "HEAD /nope HTTP/1.1\r\nHost: t\r\n\r\n"
                               "GET //x HTTP/1.1\r\nHost: t\r\n\r\n"
                               "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"
                               "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  auto first = testing::takeResponse(out);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET /echo q=a=1 body=");
  auto second = testing::takeResponse(out, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(second->header("Content-Length"), "19");
  auto third = testing::takeResponse(out);
  ASSERT_TRUE(third);
  // No "/x" route exists: the path is cleaned and redirected before a missing route matters.
  EXPECT_EQ(third->header("Location"), "/x");
  auto fourth = testing::takeResponse(out);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(out, "");  // closed after the asterisk: the last request was never read

  // Input that ends before any request yields no bytes, not an error answer.
  EXPECT_EQ(serveBytes(app.router, app.handler(), "").size(), 0u);
  EXPECT_TRUE(serveBytes(app.router, app.handler(), "\x01\x02 garbage\r\n\r\n")
                  .starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

}  // namespace
}  // namespace quillery::http

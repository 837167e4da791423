#pragma once
// HTTP/1.1 server: one coroutine per connection on the caller's io_context, keep-alive, no time
// limits on reading, writing or idling. Requests are routed by a Router; routed ones go to one
// handler, the rest get the router's own answers (404, 307, 400). An answer is either one buffered
// body or a producer that writes the body while it is sent (message.hpp).
//
// The pieces: server.cpp (accepting, closing), listen.cpp (the listen address), session.cpp (one
// connection's requests, the only user of Beast), answer.cpp (the server's own answers and the
// bytes of a head), send_answer.cpp (buffered and produced answers on the wire), serve_bytes.cpp
// (the in-memory harness).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/router.hpp"

namespace quillery::http {

// Told of the server's work as it happens, for counting it; every call comes on the io_context's
// thread, and none may block or suspend: they sit on every request's path.
class Observer {
 public:
  // Requests the server answers itself, unread or unread whole.
  enum class Refusal { BodyTooLarge, HeadersTooLarge, Busy };

  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
  virtual void bytesRead(size_t n) = 0;
  virtual void bytesWritten(size_t n) = 0;
  // A request read whole, before it is routed.
  virtual void requestStarted() = 0;
  // Its answer is out (or the connection failed under it). `route` is the router's number, -1
  // for the router's own answers; `status` the one that went out.
  virtual void requestDone(int route, std::string_view method, unsigned status,
                           std::chrono::steady_clock::duration took) = 0;
  virtual void refused(Refusal why) = 0;

 protected:
  ~Observer() = default;
};

struct ServerSettings {
  // Request line plus header fields, and in a chunked body every chunk extension and the trailer
  // fields together. Large enough for any URL or cookie a client of this service sends; past it
  // the answer is 431 and the connection closes.
  size_t headerLimit = 64 * 1024;
  // Request body, however framed. Past it the answer is 413 {"error":"请求体过大"} and the
  // connection closes; a declared Content-Length past it is refused before any of the body is read.
  size_t bodyLimit = 8 * 1024 * 1024;
  // Requests of a route and method whose body may be larger (or must be smaller) than bodyLimit:
  // an upload of many records. The route is the router's number for the pattern. Which applies
  // is known once the head is read; until then the largest of all bounds the request.
  struct RouteBodyLimit {
    int route = -1;
    std::string method;
    size_t limit = 0;
  };
  std::vector<RouteBodyLimit> routeBodyLimits;
  // A produced body of up to this many bytes goes out whole, with Content-Length, exactly as the
  // same buffered body would; a longer one goes out in chunks of at least this size while it is
  // produced. It is also about the most the server holds of a produced body at any time.
  size_t streamThreshold = 64 * 1024;

  // Bytes of requests (heads and bodies, read or being read, until their answer is out) held
  // across all connections beyond the first `connectionAllowance` of each. A request that needs
  // more waits, its connection no longer read, for up to `requestBudgetWait`; then, or at once
  // when it could never fit, it is answered 503 {"error":"服务器繁忙，请稍后重试"} and the
  // connection closes. 0: no budget.
  size_t requestBudget = 128 * 1024 * 1024;
  std::chrono::milliseconds requestBudgetWait = std::chrono::seconds(10);
  size_t connectionAllowance = 16 * 1024;
  // Produced answers past the threshold (those that go out while produced) in flight at once; a
  // producer holds what it reads from (a database connection) while its client takes the bytes.
  // One more is answered 503 as above, before any of it is sent. 0: no limit.
  size_t maxStreams = 8;
  // Such an answer whose client takes none of a piece for this long is abandoned and the
  // connection closed. Buffered answers, and the rest of a produced one once its producer is
  // done, have no time limit. 0: none.
  std::chrono::milliseconds streamStallTimeout = std::chrono::seconds(30);
  // Hand each routed request its Authorization field and the client's address (Request). Off,
  // neither is read.
  bool identifyClients = false;
  // Told of every connection, request and byte; must outlive the server. nullptr: nobody.
  Observer* observer = nullptr;
};

class Server {
 public:
  // The one callback that answers routed requests (it looks up the route by its number).
  using Handler = std::function<boost::asio::awaitable<Response>(int route, Request&)>;

  // `router` must outlive the server; the handler is copied.
  Server(boost::asio::io_context& io, const Router& router, Handler handler,
         ServerSettings settings = {});
  // Closes everything, as close() does. Destroy it before the io_context, and not while another
  // thread runs that io_context.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ":8091" listens on all local addresses (IPv6 any accepting IPv4 too, IPv4 any where IPv6 is
  // unavailable); "host:port" on that host ("[::1]:8091" for an IPv6 literal). The port is decimal,
  // 0-65535, 0 choosing a free one. The error is one line (bad address, address in use...).
  Status listen(std::string_view address);
  // The bound port, once listening.
  unsigned short port() const;
  // Starts accepting on the io_context. Call after a successful listen().
  void start();
  // Closes the listener and every connection, idle or busy, at once (no draining), and cancels the
  // Context of every request in progress. Run it on the io_context's thread.
  void close();

  struct Stats {
    size_t connections;   // open
    size_t requestBytes;  // taken from the request budget
    size_t budgetWaits;   // requests waiting for room in it
    size_t streams;       // produced answers past the threshold in flight
  };
  // Run it on the io_context's thread.
  Stats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs one connection's session, the same code a real connection runs, over an in-memory socket
// pair: `input` is everything the client sends (after it, the client stops sending), the result is
// everything the server wrote until it closed. Runs its own io_context to completion, so a handler
// that never finishes never returns. For fuzzing and tests.
std::string serveBytes(const Router& router, const Server::Handler& handler, std::string_view input,
                       ServerSettings settings = {});

}  // namespace quillery::http

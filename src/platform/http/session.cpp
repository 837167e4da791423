// One connection's session: reading requests, routing them, sending the answers. The only
// translation unit that sees Beast, which parses requests here and nothing else: answers are
// written by hand (answer.cpp, send_answer.cpp) so that each has exactly the headers listed there.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <exception>
#include <limits>
#include <tuple>

#include "platform/http/send_answer.hpp"
#include "platform/http/server_state.hpp"
#include "platform/log/log.hpp"

namespace quillery::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using State = Server::State;

std::string_view reasonPhrase(unsigned status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return reason == "<unknown-status>" ? "Unknown" : reason;
}

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A read buffer that grew for a large request is given back once the connection is idle, so that
// thousands of idle keep-alive connections cost little.
constexpr size_t kIdleBufferCapacity = 16 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;

// Watches a connection while its request runs: the client going away (end of stream or an error)
// cancels the request's context. Data from the client is the next request, pipelined: watching
// stops there.
struct PeerWatch {
  bool active = true;
  Context ctx;
};

template <class Socket>
void watchPeer(Socket& sock, std::shared_ptr<PeerWatch> watch) {
  sock.async_wait(asio::socket_base::wait_read, [&sock, watch](error_code ec) {
    if (!watch->active || ec) return;
    char byte;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watchPeer(sock, watch);
      return;
    }
    watch->ctx.cancel();
  });
}

// Stops the watch before the socket can go away (the wait's handler never touches it then).
template <class Socket>
struct PeerWatchGuard {
  Socket& sock;
  std::shared_ptr<PeerWatch> watch;
  ~PeerWatchGuard() {
    if (!watch) return;
    watch->active = false;
    error_code ec;
    sock.cancel(ec);
  }
};

template <class Socket>
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(Socket& sock) : sock_(sock) {}
  asio::awaitable<error_code> write(std::span<const asio::const_buffer> pieces) override {
    auto [ec, n] = co_await asio::async_write(sock_, pieces, kNoThrow);
    co_return ec;
  }

 private:
  Socket& sock_;
};

// Sends our end of stream, then reads whatever the client still sends until it closes. Closing
// with unread data would reset the connection, and a reset can destroy the answer before the
// client has read it (a client that sent too large a body and reads only after sending it all).
template <class Socket>
asio::awaitable<void> closeAfterAnswer(State& st, Socket& sock) {
  error_code ec;
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 4096> scratch;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), kNoThrow);
    if (rec || st.closed) co_return;
  }
}

// Reads one request into `parser`, telling a client that waits for it to go on with its body.
template <class Socket>
asio::awaitable<error_code> readRequest(State& st, Socket& sock, beast::flat_buffer& buffer,
                                        Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(st.settings.headerLimit, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(static_cast<std::uint64_t>(st.settings.bodyLimit));

  auto [ec, n] = co_await bhttp::async_read_header(sock, buffer, parser, kNoThrow);
  if (st.closed || ec || parser.is_done()) co_return ec;
  const auto& h = parser.get();
  if (h.version() >= 11 && iequals(h[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kNoThrow);
    if (st.closed || wec) co_return wec ? wec : error_code(asio::error::operation_aborted);
  }
  std::tie(ec, n) = co_await bhttp::async_read(sock, buffer, parser, kNoThrow);
  co_return ec;
}

// The answer to a request that could not be read, or nothing when the client left before or in
// the middle of one (nobody to answer).
std::optional<Response> unreadableAnswer(error_code ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::body_limit) return closingAnswer(bodyTooLarge());
  if (ec == bhttp::error::header_limit) {
    return closingAnswer(textAnswer(431, "431 Request Header Fields Too Large"));
  }
  return closingAnswer(textAnswer(400, "400 Bad Request"));
}

// The router's own answer to a request no route takes; `close` is set when the connection must
// end after it.
Response routerAnswer(const Router::Match& m, const Request& req, unsigned version, bool head,
                      bool& close) {
  switch (m.kind) {
    case Router::Match::Kind::Asterisk: {
      Response res{400, {}, {}};
      if (version >= 11) res.headers.emplace_back("Connection", "close");
      close = true;
      return res;
    }
    case Router::Match::Kind::BadRequest:
      close = true;
      return closingAnswer(textAnswer(400, "400 Bad Request"));
    case Router::Match::Kind::Redirect:
      return redirect(m.location, req.method == "GET" || head);
    case Router::Match::Kind::NotFound:
    case Router::Match::Kind::Route:
      break;
  }
  return notFound();
}

std::string peerName(asio::ip::tcp::socket& sock) {
  error_code ec;
  asio::ip::address a = sock.remote_endpoint(ec).address();
  if (ec) return "unknown";
  // An IPv4 client of the dual-stack listener reads as its IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string peerName(asio::local::stream_protocol::socket&) {
  return "local";
}

// The Authorization fields of a request, joined as a list; nullopt when it has none.
std::optional<std::string> authorization(const Parser::value_type& msg) {
  std::optional<std::string> out;
  auto [begin, end] = msg.equal_range(bhttp::field::authorization);
  for (auto field = begin; field != end; ++field) {
    if (out) {
      out->append(", ");
    } else {
      out.emplace();
    }
    out->append(field->value());
  }
  return out;
}

template <class Socket>
asio::awaitable<void> serveConnection(State& st, Socket& sock, Conn& conn) {
  beast::flat_buffer buffer;
  SocketTransport<Socket> transport(sock);
  const std::string peer = st.settings.identifyClients ? peerName(sock) : std::string();
  for (;;) {
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();

    Parser parser;
    error_code ec = co_await readRequest(st, sock, buffer, parser);
    if (st.closed) co_return;
    if (ec) {
      std::optional<Response> answer = unreadableAnswer(ec);
      if (!answer) co_return;
      const bool head = parser.is_header_done() && parser.get().method_string() == "HEAD";
      std::string out = serialize(st.date, *answer, head, {});
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kNoThrow);
      if (st.closed || wec) co_return;
      co_await closeAfterAnswer(st, sock);
      co_return;
    }

    auto& msg = parser.get();
    AnswerFrame frame{.head = msg.method_string() == "HEAD",
                      .http10 = msg.version() < 11,
                      .close = !msg.keep_alive()};
    Request req;
    req.method = msg.method_string();
    req.target = msg.target();
    Router::Match m = st.router.match(req.method, req.target);

    AfterAnswer after;
    if (m.kind != Router::Match::Kind::Route) {
      Response res = routerAnswer(m, req, msg.version(), frame.head, frame.close);
      after =
          co_await sendAnswer(st.date, res, frame, req.ctx, st.settings.streamThreshold, transport);
    } else {
      req.path = std::move(m.path);
      if (size_t q = req.target.find('?'); q != std::string::npos) {
        req.rawQuery = req.target.substr(q + 1);
      }
      req.body = std::move(msg.body());
      if (st.settings.identifyClients) {
        req.authorization = authorization(msg);
        req.peer = peer;
      }

      // The request's context stays live, and watched, until its answer is out: a produced answer
      // runs its producer while it is sent.
      conn.inflight = req.ctx;
      PeerWatchGuard<Socket> guard{sock, nullptr};
      if (buffer.size() == 0) {
        guard.watch = std::make_shared<PeerWatch>(PeerWatch{true, req.ctx});
        watchPeer(sock, guard.watch);
      }
      Response res = co_await st.handler(m.route, req);
      if (st.closed) co_return;
      after =
          co_await sendAnswer(st.date, res, frame, req.ctx, st.settings.streamThreshold, transport);
      conn.inflight.reset();
    }
    if (st.closed || after == AfterAnswer::Drop) co_return;
    if (after == AfterAnswer::Close) {
      co_await closeAfterAnswer(st, sock);
      co_return;
    }
  }
}

template <class Socket>
void closeSocket(void* s) {
  error_code ec;
  static_cast<Socket*>(s)->close(ec);
}

}  // namespace

template <class Socket>
asio::awaitable<void> runSession(std::shared_ptr<State> st, Socket sock) {
  if (st->closed) co_return;
  Conn conn;
  conn.socket = &sock;
  conn.closeSocket = &closeSocket<Socket>;
  // Also when the io_context destroys this coroutine unfinished.
  struct Unlist {
    State& st;
    std::list<Conn*>::iterator it;
    ~Unlist() { st.conns.erase(it); }
  } unlist{*st, st->conns.insert(st->conns.end(), &conn)};
  try {
    co_await serveConnection(*st, sock, conn);
  } catch (const std::exception& e) {
    QLOG("http: 连接因异常关闭: {}", e.what());
  } catch (...) {
    QLOG("http: 连接因未知异常关闭");
  }
  error_code ec;
  sock.close(ec);
}

template asio::awaitable<void> runSession(std::shared_ptr<State>, asio::ip::tcp::socket);
template asio::awaitable<void> runSession(std::shared_ptr<State>,
                                          asio::local::stream_protocol::socket);

}  // namespace quillery::http::detail

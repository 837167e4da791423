// One connection's session: reading requests, routing them, sending the answers. The only
// translation unit that sees Beast, which parses requests here and nothing else: answers are
// written by hand (answer.cpp, send_answer.cpp) so that each has exactly the headers listed there.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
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

// The most one read takes from the socket, and the step in which a connection draws on the
// request budget once past its own allowance.
constexpr size_t kReadChunk = 64 * 1024;
// A first read of a connection asks for this little, as an idle connection waits in it.
constexpr size_t kFirstRead = 512;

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
  SocketTransport(Socket& sock, Observer* observer) : sock_(sock), observer_(observer) {}
  asio::awaitable<error_code> write(std::span<const asio::const_buffer> pieces,
                                    std::chrono::milliseconds stallLimit) override {
    if (stallLimit.count() <= 0) {
      auto [ec, n] = co_await asio::async_write(sock_, pieces, kNoThrow);
      if (observer_) observer_->bytesWritten(n);
      co_return ec;
    }
    // The timer's handler may be queued already when the write completes: it looks first.
    struct Watch {
      bool fired = false;
      bool over = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(sock_.get_executor(), stallLimit);
    timer.async_wait([watch, &sock = sock_](error_code ec) {
      if (ec || watch->over) return;
      watch->fired = true;
      error_code ignored;
      sock.cancel(ignored);
    });
    auto [ec, n] = co_await asio::async_write(sock_, pieces, kNoThrow);
    if (observer_) observer_->bytesWritten(n);
    watch->over = true;
    timer.cancel();
    co_return watch->fired ? error_code(asio::error::timed_out) : ec;
  }

 private:
  Socket& sock_;
  Observer* observer_;
};

// Sends our end of stream, then reads whatever the client still sends until it closes. Closing
// with unread data would reset the connection, and a reset can destroy the answer before the
// client has read it (a client that sent too large a body and reads only after sending it all).
// What it reads is bounded, by what a request could have held: past that the client is not
// finishing a request but flooding, and the reset is what it gets.
template <class Socket>
asio::awaitable<void> closeAfterAnswer(State& st, Socket& sock) {
  error_code ec;
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 4096> scratch;
  size_t left = st.settings.bodyLimit + st.settings.headerLimit;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), kNoThrow);
    if (st.settings.observer) st.settings.observer->bytesRead(n);
    if (rec || st.closed || n >= left) co_return;
    left -= n;
  }
}

// How reading a request ended: `ec` as Beast reports it (end_of_stream when the client left before
// a request began), or `busy` when the request budget had no room for it.
struct ReadOutcome {
  error_code ec;
  bool busy = false;
  // The route, when the head was matched already to find the request's body limit.
  std::optional<Router::Match> match;
};

// Reads more of a request into `buffer`, which with the body read so far holds `held` bytes. Past
// the connection's allowance it first takes its share of the server's request budget, waiting
// for it; `busy` when none came.
template <class Socket>
asio::awaitable<error_code> readMore(State& st, Socket& sock, beast::flat_buffer& buffer,
                                     size_t held, BudgetShare& share, bool& busy) {
  const ServerSettings& set = st.settings;
  size_t room = kReadChunk;
  if (set.requestBudget > 0) {
    const size_t mine = set.connectionAllowance + share.held();
    room = mine > held ? mine - held : 0;
    if (room < kFirstRead) {
      // A request that could never fit is refused at once; waiting for it would be for nothing.
      if (!st.requestBytes.couldFit(share.held() + kReadChunk)) {
        busy = true;
        co_return error_code{};
      }
      const auto deadline = std::chrono::steady_clock::now() + set.requestBudgetWait;
      const bool grown = co_await share.grow(kReadChunk, deadline);
      if (!grown) {
        busy = true;
        co_return error_code{};
      }
      room += kReadChunk;
    }
  }
  // As Beast sizes its reads: what the buffer has room for, at least a little, at most a chunk.
  const size_t spare = buffer.capacity() - buffer.size();
  const size_t n = std::min({room, kReadChunk, std::max(kFirstRead, spare)});
  auto [ec, got] = co_await sock.async_read_some(buffer.prepare(n), kNoThrow);
  buffer.commit(got);
  if (st.settings.observer) st.settings.observer->bytesRead(got);
  co_return ec;
}

// Reads one request into `parser`, telling a client that waits for it to go on with its body.
//
// Beast keeps an unfinished head in the buffer and limits it; in a chunked body it keeps each
// chunk's size line and the trailer the same way but limits neither, so a client could have it
// hold any amount. Those count here with the head against the header limit: the extensions of
// every chunk so far, plus whatever waits unparsed in the buffer.
template <class Socket>
asio::awaitable<ReadOutcome> readRequest(State& st, Socket& sock, beast::flat_buffer& buffer,
                                         Parser& parser, BudgetShare& share) {
  const size_t headerLimit = st.settings.headerLimit;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
  size_t widest = st.settings.bodyLimit;
  for (const auto& r : st.settings.routeBodyLimits) widest = std::max(widest, r.limit);
  parser.body_limit(static_cast<std::uint64_t>(widest));
  size_t framing = 0;  // the head's bytes, then every chunk extension's
  auto onChunk = [&](std::uint64_t, std::string_view extensions, error_code& ec) {
    framing += extensions.size();
    if (framing > headerLimit) ec = bhttp::error::header_limit;
  };
  parser.on_chunk_header(onChunk);

  // Feeds what is buffered to the parser, counting what the head took; true when it needs more
  // bytes to go on.
  auto parse = [&](bool head, error_code& ec) {
    if (buffer.size() == 0) return true;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (head) framing += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      return true;
    }
    return used == 0;
  };
  // The outcome when reading more failed.
  auto fail = [&](error_code ec) -> ReadOutcome {
    if (ec == asio::error::eof) {
      return {parser.got_some() ? error_code(bhttp::error::partial_message)
                                : error_code(bhttp::error::end_of_stream)};
    }
    return {ec};
  };

  // The head, alone: the parser is not eager, so a put ends with it.
  parser.eager(false);
  while (!parser.is_header_done()) {
    error_code ec;
    const bool more = parse(true, ec);
    if (ec) co_return ReadOutcome{ec};
    if (parser.is_header_done() || !more) continue;
    bool busy = false;
    ec = co_await readMore(st, sock, buffer, buffer.size(), share, busy);
    if (busy) co_return ReadOutcome{{}, true};
    if (st.closed) co_return ReadOutcome{asio::error::operation_aborted};
    if (ec) co_return fail(ec);
  }
  if (parser.is_done()) co_return ReadOutcome{};

  const auto& h = parser.get();
  std::optional<Router::Match> match;
  if (!st.settings.routeBodyLimits.empty()) {
    // The request's own limit, now that its route is known.
    size_t limit = st.settings.bodyLimit;
    match = st.router.match(h.method_string(), h.target());
    if (match->kind == Router::Match::Kind::Route) {
      for (const auto& r : st.settings.routeBodyLimits) {
        if (r.route == match->route && r.method == h.method_string()) limit = r.limit;
      }
    }
    const auto declared = parser.content_length();
    if (declared && *declared > limit) co_return ReadOutcome{bhttp::error::body_limit};
    parser.body_limit(static_cast<std::uint64_t>(limit));
  }
  if (h.version() >= 11 && iequals(h[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kNoThrow);
    if (st.settings.observer) st.settings.observer->bytesWritten(wn);
    if (st.closed || wec) {
      co_return ReadOutcome{wec ? wec : error_code(asio::error::operation_aborted)};
    }
  }

  parser.eager(true);
  const bool chunked = parser.chunked();
  while (!parser.is_done()) {
    error_code ec;
    const bool more = parse(false, ec);
    if (ec) co_return ReadOutcome{ec};
    if (parser.is_done()) break;
    if (chunked && framing + buffer.size() > headerLimit) {
      co_return ReadOutcome{bhttp::error::header_limit};
    }
    if (!more) continue;
    bool busy = false;
    const size_t held = buffer.size() + parser.get().body().size();
    ec = co_await readMore(st, sock, buffer, held, share, busy);
    if (busy) co_return ReadOutcome{{}, true};
    if (st.closed) co_return ReadOutcome{asio::error::operation_aborted};
    if (ec) co_return fail(ec);
  }
  co_return ReadOutcome{.match = std::move(match)};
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

// Counts a request answered unread (`answer`, from unreadableAnswer or the busy answer).
void countUnread(Observer* observer, const Response& answer, bool busy) {
  if (!observer) return;
  if (busy) {
    observer->refused(Observer::Refusal::Busy);
  } else if (answer.status == 413) {
    observer->refused(Observer::Refusal::BodyTooLarge);
  } else if (answer.status == 431) {
    observer->refused(Observer::Refusal::HeadersTooLarge);
  }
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
  Observer* const observer = st.settings.observer;
  SocketTransport<Socket> transport(sock, observer);
  BudgetShare share(st.requestBytes);
  const StreamGate gate{st.streams, st.settings.maxStreams, st.settings.streamStallTimeout};
  const std::string peer = st.settings.identifyClients ? peerName(sock) : std::string();
  for (;;) {
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
    // A request's bytes count until its answer is out; what is already buffered of the next one
    // stays counted.
    const size_t leftover = buffer.size();
    share.shrinkTo(leftover > st.settings.connectionAllowance
                       ? leftover - st.settings.connectionAllowance
                       : 0);

    Parser parser;
    ReadOutcome read = co_await readRequest(st, sock, buffer, parser, share);
    if (st.closed) co_return;
    if (read.ec || read.busy) {
      std::optional<Response> answer =
          read.busy ? std::optional(closingAnswer(serverBusy())) : unreadableAnswer(read.ec);
      if (!answer) co_return;
      countUnread(observer, *answer, read.busy);
      const bool head = parser.is_header_done() && parser.get().method_string() == "HEAD";
      std::string out = serialize(st.date, *answer, head, {});
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kNoThrow);
      if (observer) observer->bytesWritten(wn);
      if (st.closed || wec) co_return;
      co_await closeAfterAnswer(st, sock);
      co_return;
    }

    auto& msg = parser.get();
    AnswerFrame frame{.head = msg.method_string() == "HEAD",
                      .http10 = msg.version() < 11,
                      .close = !msg.keep_alive()};
    const auto started = std::chrono::steady_clock::now();
    if (observer) observer->requestStarted();
    // Told once the answer is out, however this iteration ends (the server closing included).
    struct Done {
      Observer* observer;
      std::chrono::steady_clock::time_point started;
      int route = -1;
      std::string_view method;
      unsigned status = 0;
      ~Done() {
        if (observer) {
          observer->requestDone(route, method, status, std::chrono::steady_clock::now() - started);
        }
      }
    };
    Request req;
    req.method = msg.method_string();
    req.target = msg.target();
    Router::Match m = read.match ? std::move(*read.match) : st.router.match(req.method, req.target);
    Done done{observer, started, m.kind == Router::Match::Kind::Route ? m.route : -1, req.method};

    AfterAnswer after;
    if (m.kind != Router::Match::Kind::Route) {
      Response res = routerAnswer(m, req, msg.version(), frame.head, frame.close);
      done.status = res.status;
      after = co_await sendAnswer(st.date, res, frame, req.ctx, st.settings.streamThreshold, gate,
                                  transport);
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
      done.status = res.status;
      if (st.closed) co_return;
      after = co_await sendAnswer(st.date, res, frame, req.ctx, st.settings.streamThreshold, gate,
                                  transport);
      done.status = res.status;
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
  Observer* const observer = st->settings.observer;
  if (observer) observer->connectionOpened();
  try {
    co_await serveConnection(*st, sock, conn);
  } catch (const std::exception& e) {
    QLOG("http: 连接因异常关闭: {}", e.what());
  } catch (...) {
    QLOG("http: 连接因未知异常关闭");
  }
  if (observer) observer->connectionClosed();
  error_code ec;
  sock.close(ec);
}

template asio::awaitable<void> runSession(std::shared_ptr<State>, asio::ip::tcp::socket);
template asio::awaitable<void> runSession(std::shared_ptr<State>,
                                          asio::local::stream_protocol::socket);

}  // namespace quillery::http::detail

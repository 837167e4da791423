// The only translation unit that sees Beast: parsing requests is all it does here. Answers are
// formatted by hand so that each goes out in one write with exactly the headers listed below.

#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/connect_pair.hpp>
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
#include <chrono>
#include <ctime>
#include <exception>
#include <expected>
#include <limits>
#include <list>
#include <optional>
#include <tuple>

#include "platform/log/log.hpp"

namespace quillery::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A read buffer that grew for a large request is given back once the connection is idle, so that
// thousands of idle keep-alive connections cost little.
constexpr size_t kIdleBufferCapacity = 16 * 1024;

// One live connection as close() sees it. Sessions are templates over the socket type, so the
// socket is reached through a plain function.
struct Conn {
  void* socket = nullptr;
  void (*closeSocket)(void*) = nullptr;
  std::optional<Context> inflight;  // the running request's context
};

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second.
class DateCache {
 public:
  std::string_view now() {
    std::time_t t = std::time(nullptr);
    if (t != second_) {
      second_ = t;
      std::tm tm{};
      gmtime_r(&t, &tm);
      static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      text_ = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return text_;
  }

 private:
  std::time_t second_ = -1;
  std::string text_;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when the comma-separated header value holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Response textAnswer(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response notFound() {
  Response r = textAnswer(404, "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// The answers to requests that cannot be read; the connection closes after each.
Response closingAnswer(Response r) {
  r.headers.emplace_back("Connection", "close");
  return r;
}

Response redirect(const std::string& location, bool withNote) {
  Response r{307, {{"Location", location}}, {}};
  if (withNote) {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
  }
  return r;
}

}  // namespace

struct Server::State {
  State(asio::io_context& ioContext, const Router& r, Handler h, ServerSettings s)
      : io(ioContext), router(r), handler(std::move(h)), settings(s) {}

  asio::io_context& io;
  const Router& router;
  Handler handler;
  ServerSettings settings;
  std::optional<tcp::acceptor> acceptor;
  bool closed = false;
  std::list<Conn*> conns;
  DateCache date;
};

namespace {

using State = Server::State;

// The bytes of one answer: status line, the handler's headers, Content-Length and Date, then the
// body unless the request was HEAD (whose Content-Length is still the body's).
std::string serialize(State& st, const Response& answer, bool head, std::string_view connection) {
  const Response* chosen = &answer;
  Response fault{500, {}, {}};
  if (answer.status < 100 || answer.status > 999) {
    QLOG("http: 无效的响应状态码 {}", answer.status);
    chosen = &fault;
  }
  const Response& res = *chosen;
  const unsigned status = res.status;
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") reason = "Unknown";
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;

  std::string out;
  out.reserve(160 + res.body.size() + res.headers.size() * 48);
  out += fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  bool hasDate = false, hasConnection = false;
  for (const auto& [name, value] : res.headers) {
    if (!validFieldName(name) || iequals(name, "Content-Length") ||
        iequals(name, "Transfer-Encoding")) {
      continue;
    }
    hasDate = hasDate || iequals(name, "Date");
    hasConnection = hasConnection || iequals(name, "Connection");
    out += name;
    out += ": ";
    // A line break inside a value would start a header of the client's choosing.
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    out += "\r\n";
  }
  if (bodyAllowed) out += fmt::format("Content-Length: {}\r\n", res.body.size());
  if (!hasDate) {
    out += "Date: ";
    out += st.date.now();
    out += "\r\n";
  }
  if (!connection.empty() && !hasConnection) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
  if (bodyAllowed && !head) out += res.body;
  return out;
}

bool wantsClose(const Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "Connection") && hasToken(value, "close")) return true;
  }
  return false;
}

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

template <class Socket>
asio::awaitable<void> serveConnection(State& st, Socket& sock, Conn& conn) {
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(st.settings.headerLimit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(static_cast<std::uint64_t>(st.settings.bodyLimit));

    auto [ec, n] = co_await bhttp::async_read_header(sock, buffer, parser, kNoThrow);
    if (st.closed) co_return;
    if (!ec && !parser.is_done()) {
      const auto& h = parser.get();
      if (h.version() >= 11 && iequals(h[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(kContinue), kNoThrow);
        if (st.closed || wec) co_return;
      }
      std::tie(ec, n) = co_await bhttp::async_read(sock, buffer, parser, kNoThrow);
      if (st.closed) co_return;
    }

    if (ec) {
      // The client left (before a request, or in the middle of one): nobody to answer.
      if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
          ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        co_return;
      }
      Response answer;
      if (ec == bhttp::error::body_limit) {
        answer =
            Response{413, {{"Content-Type", "application/json"}}, "{\"error\":\"请求体过大\"}\n"};
      } else if (ec == bhttp::error::header_limit) {
        answer = textAnswer(431, "431 Request Header Fields Too Large");
      } else {
        answer = textAnswer(400, "400 Bad Request");
      }
      const bool head = parser.is_header_done() && parser.get().method_string() == "HEAD";
      std::string out = serialize(st, closingAnswer(std::move(answer)), head, {});
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kNoThrow);
      if (st.closed || wec) co_return;
      co_await closeAfterAnswer(st, sock);
      co_return;
    }

    auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool head = msg.method_string() == "HEAD";
    bool close = !msg.keep_alive();
    Request req;
    req.method = msg.method_string();
    req.target = msg.target();
    Router::Match m = st.router.match(req.method, req.target);

    Response res;
    switch (m.kind) {
      case Router::Match::Kind::Asterisk:
        res.status = 400;
        if (version >= 11) res.headers.emplace_back("Connection", "close");
        close = true;
        break;
      case Router::Match::Kind::BadRequest:
        res = closingAnswer(textAnswer(400, "400 Bad Request"));
        close = true;
        break;
      case Router::Match::Kind::NotFound:
        res = notFound();
        break;
      case Router::Match::Kind::Redirect:
        res = redirect(m.location, req.method == "GET" || head);
        break;
      case Router::Match::Kind::Route: {
        req.path = std::move(m.path);
        if (size_t q = req.target.find('?'); q != std::string::npos) {
          req.rawQuery = req.target.substr(q + 1);
        }
        req.body = std::move(msg.body());

        conn.inflight = req.ctx;
        PeerWatchGuard<Socket> guard{sock, nullptr};
        if (buffer.size() == 0) {
          guard.watch = std::make_shared<PeerWatch>(PeerWatch{true, req.ctx});
          watchPeer(sock, guard.watch);
        }
        res = co_await st.handler(m.route, req);
        conn.inflight.reset();
        if (st.closed) co_return;
        close = close || wantsClose(res);
        break;
      }
    }

    std::string_view connection;
    if (close && version >= 11) connection = "close";
    if (!close && version < 11) connection = "keep-alive";
    std::string out = serialize(st, res, head, connection);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kNoThrow);
    if (st.closed || wec) co_return;
    if (close) {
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

// One connection from accept to close. Nothing thrown inside ever leaves it: a fault ends this
// connection, never the server.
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

void configureAccepted(tcp::socket& sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Idle connections have no time limit; keep-alive probes are what frees the ones whose client
  // vanished without a word (power loss, network gone).
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = 15;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
  asio::steady_timer pause(st->io);
  std::chrono::milliseconds delay{0};
  try {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor->async_accept(kNoThrow);
      if (st->closed || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or memory, or something stranger: retrying at once would spin.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        QLOG("http: 接受连接失败: {}；{} 毫秒后重试", ec.message(), delay.count());
        pause.expires_after(delay);
        co_await pause.async_wait(kNoThrow);
        if (st->closed) co_return;
        continue;
      }
      delay = std::chrono::milliseconds(0);
      configureAccepted(sock);
      asio::co_spawn(st->io, runSession(st, std::move(sock)), asio::detached);
    }
  } catch (const std::exception& e) {
    QLOG("http: 接受连接的循环意外结束: {}", e.what());
  }
}

struct ParsedAddress {
  std::string host;  // empty: every local address
  unsigned short port = 0;
};

std::expected<ParsedAddress, std::string> parseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("缺少端口");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::unexpected("主机部分无效");
  }
  unsigned value = 0;
  bool ok = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected("端口必须是 0 到 65535 的十进制数");
  return ParsedAddress{std::string(host), static_cast<unsigned short>(value)};
}

error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                        std::string& step) {
  error_code ec;
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // Without it a restart must wait for the old connections' TIME_WAIT to pass.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<void> writeAll(asio::local::stream_protocol::socket& sock, std::string_view data) {
  co_await asio::async_write(sock, asio::buffer(data), kNoThrow);
  error_code ec;
  sock.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> readAll(asio::local::stream_protocol::socket& sock, std::string& out) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kNoThrow);
    out.append(chunk.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

Server::Server(asio::io_context& io, const Router& router, Handler handler, ServerSettings settings)
    : state_(std::make_shared<State>(io, router, std::move(handler), settings)) {}

Server::~Server() {
  close();
}

Status Server::listen(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("监听地址 \"{}\" 失败: {}", address, why));
  };
  if (state_->acceptor && state_->acceptor->is_open()) return fail("已在监听");
  auto parsed = parseAddress(address);
  if (!parsed) return fail(parsed.error());

  tcp::acceptor acceptor(state_->io);
  std::string step;
  error_code ec;
  if (parsed->host.empty()) {
    ec = openAcceptor(acceptor, {tcp::v6(), parsed->port}, true, step);
    // IPv6 missing from this machine (not built in, or switched off): every IPv4 address instead.
    using boost::system::errc::errc_t;
    if (ec == errc_t::address_family_not_supported || ec == errc_t::address_not_available ||
        ec == errc_t::invalid_argument || ec == errc_t::operation_not_supported) {
      ec = openAcceptor(acceptor, {tcp::v4(), parsed->port}, false, step);
    }
  } else {
    asio::ip::address ip = asio::ip::make_address(parsed->host, ec);
    if (ec) {
      tcp::resolver resolver(state_->io);
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec) return fail(fmt::format("lookup {}: {}", parsed->host, ec.message()));
      if (results.empty()) return fail(fmt::format("lookup {}: 没有地址", parsed->host));
      ip = results.begin()->endpoint().address();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          ip = entry.endpoint().address();
          break;
        }
      }
    }
    ec = openAcceptor(acceptor, {ip, parsed->port}, false, step);
  }
  if (ec) return fail(fmt::format("{}: {}", step, ec.message()));
  state_->acceptor.emplace(std::move(acceptor));
  return {};
}

unsigned short Server::port() const {
  if (!state_->acceptor || !state_->acceptor->is_open()) return 0;
  error_code ec;
  auto endpoint = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::start() {
  if (!state_->acceptor || !state_->acceptor->is_open() || state_->closed) return;
  asio::co_spawn(state_->io, acceptLoop(state_), asio::detached);
}

void Server::close() {
  State& st = *state_;
  if (st.closed) return;
  st.closed = true;
  if (st.acceptor) {
    error_code ec;
    st.acceptor->close(ec);
  }
  // Cancelling and closing only post completions: no session runs, and none leaves the list, while
  // it is walked.
  for (Conn* c : st.conns) {
    if (c->inflight) c->inflight->cancel();
  }
  for (Conn* c : st.conns) c->closeSocket(c->socket);
}

std::string serveBytes(const Router& router, const Server::Handler& handler, std::string_view input,
                       ServerSettings settings) {
  asio::io_context io;
  auto st = std::make_shared<State>(io, router, handler, settings);
  asio::local::stream_protocol::socket client(io), server(io);
  asio::local::connect_pair(client, server);
  std::string output;
  asio::co_spawn(io, runSession(st, std::move(server)), asio::detached);
  asio::co_spawn(io, writeAll(client, input), asio::detached);
  asio::co_spawn(io, readAll(client, output), asio::detached);
  io.run();
  return output;
}

}  // namespace quillery::http

// Accepting connections and closing the server; each connection runs its own session.

#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "platform/http/server_state.hpp"
#include "platform/log/log.hpp"

namespace quillery::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using State = Server::State;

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
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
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
      asio::co_spawn(st->io, detail::runSession(st, std::move(sock)), asio::detached);
    }
  } catch (const std::exception& e) {
    QLOG("http: 接受连接的循环意外结束: {}", e.what());
  }
}

}  // namespace

Server::Server(asio::io_context& io, const Router& router, Handler handler, ServerSettings settings)
    : state_(std::make_shared<State>(io, router, std::move(handler), settings)) {}

Server::~Server() {
  close();
}

void Server::start() {
  if (!state_->acceptor || !state_->acceptor->is_open() || state_->closed) return;
  asio::co_spawn(state_->io, acceptLoop(state_), asio::detached);
}

Server::Stats Server::stats() const {
  const State& st = *state_;
  return Stats{st.conns.size(), st.requestBytes.used(), st.requestBytes.waiting(), st.streams};
}

void Server::close() {
  State& st = *state_;
  if (st.closed) return;
  st.closed = true;
  if (st.acceptor) {
    error_code ec;
    st.acceptor->close(ec);
  }
  st.requestBytes.close();
  // Cancelling and closing only post completions: no session runs, and none leaves the list, while
  // it is walked.
  for (detail::Conn* c : st.conns) {
    if (c->inflight) c->inflight->cancel();
  }
  for (detail::Conn* c : st.conns) c->closeSocket(c->socket);
}

}  // namespace quillery::http

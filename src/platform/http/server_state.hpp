#pragma once
// What the server's pieces share: the listener, the live connections, the settings. Internal to
// the server; everything here runs on its io_context's one thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>
#include <optional>

#include "platform/http/answer.hpp"
#include "platform/http/budget.hpp"
#include "platform/http/server.hpp"

namespace quillery::http {

namespace detail {

// One live connection as close() sees it. Sessions are templates over the socket type, so the
// socket is reached through a plain function.
struct Conn {
  void* socket = nullptr;
  void (*closeSocket)(void*) = nullptr;
  std::optional<Context> inflight;  // the running request's context
};

}  // namespace detail

struct Server::State {
  State(boost::asio::io_context& ioContext, const Router& r, Handler h, ServerSettings s)
      : io(ioContext),
        router(r),
        handler(std::move(h)),
        settings(s),
        requestBytes(ioContext.get_executor(), s.requestBudget) {}

  boost::asio::io_context& io;
  const Router& router;
  Handler handler;
  ServerSettings settings;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  bool closed = false;
  std::list<detail::Conn*> conns;
  detail::DateCache date;
  detail::ByteBudget requestBytes;
  size_t streams = 0;  // produced answers past the threshold in flight
};

namespace detail {

// One connection from its first byte to its close, over a TCP socket or (for serveBytes) one end
// of an in-memory pair. Nothing thrown inside ever leaves it: a fault ends this connection, never
// the server.
template <class Socket>
boost::asio::awaitable<void> runSession(std::shared_ptr<Server::State> st, Socket sock);

}  // namespace detail

}  // namespace quillery::http

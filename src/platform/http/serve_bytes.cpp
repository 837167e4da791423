// The in-memory harness: one session over a socket pair, the client's side scripted.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/server.hpp"
#include "platform/http/server_state.hpp"

namespace quillery::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Errors come back as values, so a closed connection ends these coroutines by a plain return.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> writeAll(Socket& sock, std::string_view data) {
  co_await asio::async_write(sock, asio::buffer(data), kNoThrow);
  error_code ec;
  // Ends the sending direction only: the server sees the end of the input while readAll can still
  // collect its answers.
  sock.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> readAll(Socket& sock, std::string& out) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kNoThrow);
    // Appended before the error is looked at, so bytes that arrive with it are kept; the end of
    // the stream arrives as an error too.
    out.append(chunk.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

std::string serveBytes(const Router& router, const Server::Handler& handler, std::string_view input,
                       ServerSettings settings) {
  asio::io_context io;
  auto st = std::make_shared<Server::State>(io, router, handler, settings);
  Socket client(io), server(io);
  asio::local::connect_pair(client, server);
  std::string output;
  // The session owns the server's end from here, and readAll finishes once that end is closed.
  asio::co_spawn(io, detail::runSession(st, std::move(server)), asio::detached);
  asio::co_spawn(io, writeAll(client, input), asio::detached);
  asio::co_spawn(io, readAll(client, output), asio::detached);
  // Returns when no work is left. The coroutines refer to `client`, `input` and `output`, which
  // stay alive because this call blocks until then.
  io.run();
  return output;
}

}  // namespace quillery::http

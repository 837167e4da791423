#pragma once
// What a route handler sees of a request and what it gives back.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace quillery::http {

struct Request {
  std::string method;    // as sent, case-sensitive
  std::string target;    // as sent
  std::string path;      // decoded: percent escapes decoded, "%2F" included
  std::string rawQuery;  // the query string as sent, without '?'
  std::string body;
  // Cancelled when the client goes away while the request runs, or when the server closes.
  Context ctx;
  // Filled only when the server identifies clients (ServerSettings::identifyClients); a server that
  // does not never looks at the field or the peer. The Authorization field as sent (several joined
  // by ", "), nullopt without one; the client's address, "local" for a socket pair.
  std::optional<std::string> authorization;
  std::string peer;
};

// Where a produced body goes. The server keeps the first pieces until they pass its threshold, so
// that a small answer still goes out whole with its length; past it, each write that fills the
// server's buffer waits until the client has taken the bytes before it: a client that does not
// read holds the producer, not memory.
class BodyWriter {
 public:
  // Fails with errResponseClosed() once nothing more can reach the client (it left, the server is
  // closing, the answer is to a HEAD request and its head is out): the producer should then stop.
  virtual boost::asio::awaitable<Status> write(std::string_view piece) = 0;
  // True once the head is out: from then on the status can no longer change.
  virtual bool committed() const = 0;
  // For an answer that may well outgrow what is sent whole (a listing with a large limit): takes
  // its place among the large answers in flight now, before the producer holds anything for it (a
  // pooled connection, a statement), rather than once its bytes pass the threshold. Fails with
  // errResponseClosed() when there is no place: the answer is then the server's 503, and the
  // producer should stop. A place taken is kept until the answer is sent, whatever its size.
  virtual boost::asio::awaitable<Status> reserve() = 0;

 protected:
  ~BodyWriter() = default;
};

// The failure of a BodyWriter::write: "response closed". One shared value; compare with Error::is.
const Error& errResponseClosed();

struct Response;

// How a producer ends: the body is complete, or it failed and gives the answer to send instead.
// The replacement goes out only while nothing of the produced answer has; after that the
// connection closes, and the client sees an answer cut short (a chunked body without its end).
using Produced = std::expected<void, Response>;

// Writes a body while it is sent. `ctx` is the request's: cancelled when the client leaves or the
// server closes. The function object, and all it captured, lives until the answer is sent.
using Producer = std::function<boost::asio::awaitable<Produced>(Context ctx, BodyWriter& out)>;

struct Response {
  unsigned status = 200;
  // Written in this order. The server adds Content-Length (or Transfer-Encoding) and Date itself
  // (a handler's own Content-Length or Transfer-Encoding is ignored; its own Date is kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, `body` is ignored and the producer writes it instead. A produced body that ends
  // within the server's threshold goes out exactly as the same `body` would; a longer one goes
  // out chunked (HTTP/1.1) or until the connection closes (HTTP/1.0). For HEAD the producer runs
  // only as far as needed to tell which of the two heads to send. Not run for statuses without a
  // body (1xx, 204, 304).
  Producer producer;
};

}  // namespace quillery::http

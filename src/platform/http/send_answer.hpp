#pragma once
// Sending one answer on a connection: a buffered one in one write, a produced one while it is
// produced. Internal to the server; free of Beast and of the socket's type.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <span>

#include "platform/http/answer.hpp"
#include "platform/http/message.hpp"

namespace quillery::http::detail {

// The connection as an answer sees it.
class Transport {
 public:
  // Writes every byte of `pieces`, in order; completes once the socket has taken them all. With a
  // `stallLimit` above zero, a write the client has not taken within it fails (timed_out) and the
  // connection is no longer usable.
  virtual boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> pieces,
      std::chrono::milliseconds stallLimit = std::chrono::milliseconds(0)) = 0;

 protected:
  ~Transport() = default;
};

// What the request asked of its answer's framing.
struct AnswerFrame {
  bool head = false;    // HEAD: no body goes out
  bool http10 = false;  // HTTP/1.0: no chunked framing, keep-alive only when asked for
  bool close = false;   // the connection closes after the answer
};

// What the connection does after an answer.
enum class AfterAnswer {
  KeepAlive,  // read the next request
  Close,      // the answer is whole: close gracefully
  Drop,       // a write failed, or the answer was cut short: end the connection now
};

// What bounds the produced answers that go out while produced: how many at once (`inFlight` counts
// them, shared by the server's connections; `max` 0: no limit) and how long a piece of one may
// wait for its client (0: no limit).
struct StreamGate {
  size_t& inFlight;
  size_t max = 0;
  std::chrono::milliseconds stallLimit{0};
};

// Sends `res`, running its producer if it has one, with `ctx` the request's context. A produced
// body of up to `threshold` bytes goes out as a buffered answer would; a longer one takes a place
// at the gate before its head goes out, and is answered 503 (serverBusy) instead when there is
// none. `res.status` is left as the status that went out.
boost::asio::awaitable<AfterAnswer> sendAnswer(DateCache& date, Response& res, AnswerFrame frame,
                                               const Context& ctx, size_t threshold,
                                               StreamGate gate, Transport& out);

}  // namespace quillery::http::detail

#pragma once
// Sending one answer on a connection: a buffered one in one write, a produced one while it is
// produced. Internal to the server; free of Beast and of the socket's type.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

#include "platform/http/answer.hpp"
#include "platform/http/message.hpp"

namespace quillery::http::detail {

// The connection as an answer sees it.
class Transport {
 public:
  // Writes every byte of `pieces`, in order; completes once the socket has taken them all.
  virtual boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> pieces) = 0;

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

// Sends `res`, running its producer if it has one, with `ctx` the request's context. A produced
// body of up to `threshold` bytes goes out as a buffered answer would.
boost::asio::awaitable<AfterAnswer> sendAnswer(DateCache& date, Response& res, AnswerFrame frame,
                                               const Context& ctx, size_t threshold,
                                               Transport& out);

}  // namespace quillery::http::detail

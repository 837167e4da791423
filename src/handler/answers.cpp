/*
 * Maps error kinds to statuses and builds the answers, either whole or as a producer that writes
 * JSON while it is sent. reject() and failure() both end in writeError(), but only failure() logs.
 * A produced answer gathers its text in Pieces, where flush() sends the buffer once it is large
 * enough and finish() sends the rest.
 */
#include "handler/answers.hpp"

#include "platform/http/form.hpp"
#include "platform/log/log.hpp"

namespace quillery::handler {

unsigned httpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return 400;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::NotAllowed:
      return 405;
    case ErrorKind::Unauthenticated:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::Busy:
      return 503;
    case ErrorKind::Internal:
    case ErrorKind::NotReady:
    case ErrorKind::Cancelled:
    case ErrorKind::Closed:
    case ErrorKind::Database:
      break;
  }
  return 500;
}

http::Response writeError(unsigned status, std::string_view message) {
  return writeJSON(status, [&](json::Writer& w) {
    w.beginObject();
    w.key("error");
    w.string(message);
    w.endObject();
  });
}

boost::asio::awaitable<Status> Pieces::flush() {
  // 16383 gathered bytes stay and report success; at 16384 or more the whole buffer goes out, not
  // just one piece's worth.
  if (buf_.size() < kPiece) co_return Status{};
  Status sent = co_await out_.write(buf_);
  // Emptied in place: the writer of JsonPieces goes on appending to this same string.
  buf_.clear();
  co_return sent;
}

boost::asio::awaitable<http::Produced> Pieces::finish() {
  if (!buf_.empty()) (void)co_await out_.write(buf_);
  buf_.clear();
  co_return http::Produced{};
}

boost::asio::awaitable<http::Produced> JsonPieces::finish() {
  pieces_.text().push_back('\n');
  co_return co_await pieces_.finish();
}

http::Response producedJSON(unsigned status, JsonProducer produce) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.producer = [produce = std::move(produce)](
                   Context ctx, http::BodyWriter& out) -> boost::asio::awaitable<http::Produced> {
    // Lives in this coroutine's frame, so the reference given to produce stays good until its
    // awaitable, awaited here, has ended.
    JsonPieces pieces(out);
    co_return co_await produce(std::move(ctx), pieces);
  };
  return r;
}

http::Produced producerFailed(std::string_view what, const Error& e) {
  // The empty Response stands for no answer, and skipping failure() keeps a client that left out
  // of the log.
  if (e.is(http::errResponseClosed())) return std::unexpected(http::Response{});
  return std::unexpected(failure(what, e));
}

http::Response reject(ErrorKind kind, std::string_view message) {
  return writeError(httpStatus(kind), message);
}

http::Response failure(std::string_view what, const Error& e) {
  const unsigned status = httpStatus(e.kind());
  // A refusal for want of room is not a fault: under load it would flood the log.
  if (status >= 500 && e.kind() != ErrorKind::Busy)
    QLOG("[memory-handler] {}: {}", what, e.message());
  return writeError(status, e.message());
}

std::optional<http::Response> decodeBody(const http::Request& req,
                                         std::span<const json::Field> fields) {
  if (Status st = json::DecodeObject(req.body, fields); !st) {
    return reject(ErrorKind::InvalidInput, "请求格式错误: " + st.error().message());
  }
  return std::nullopt;
}

std::string queryText(const http::Request& req, std::string_view key) {
  // An absent parameter and an empty one look the same to callers, which test for empty().
  return http::FormValue(req.rawQuery, key).value_or(std::string());
}

}  // namespace quillery::handler

#pragma once
// What every endpoint answers with: one JSON document, the {"error": ...} envelope with the status
// its error's kind maps to, and the request-reading steps that answer 400 on a fault.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/http/message.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace quillery::handler {

// The one mapping from an error's kind to the answer's status. Only faults of the request and
// absent records have statuses of their own; every failure of the service or what it depends on
// answers 500 with its text, the database not being reached included, as clients expect.
unsigned httpStatus(ErrorKind kind);

// One JSON document, built whole, followed by a newline. A value without a JSON form leaves the
// body empty; the status stands.
template <class Fill>
http::Response writeJSON(unsigned status, Fill&& fill) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  std::string body;
  json::Writer w(body);
  std::forward<Fill>(fill)(w);
  if (w.ok()) {
    body.push_back('\n');
    r.body = std::move(body);
  }
  return r;
}

// {"error": message}.
http::Response writeError(unsigned status, std::string_view message);

// Text for a produced body, handed on a piece at a time: what is appended to text() goes to the
// client once a piece has gathered, so a long answer is never held whole, in rows or in text.
class Pieces {
 public:
  explicit Pieces(http::BodyWriter& out) : out_(out) {}
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  std::string& text() { return buf_; }
  // Hands on what was appended once it makes a piece. Fails once nothing more can reach the client.
  boost::asio::awaitable<Status> flush();
  // Hands on the rest. Past the head, leaving the rest unsent tells the client the body is not
  // whole; before it the server gives up on the answer: either way the producer has nothing to add.
  boost::asio::awaitable<http::Produced> finish();
  // Takes the answer's place among the large answers in flight before anything is read for it
  // (see http::BodyWriter::reserve).
  boost::asio::awaitable<Status> reserve() { return out_.reserve(); }

 private:
  static constexpr size_t kPiece = 16 * 1024;

  http::BodyWriter& out_;
  std::string buf_;
};

// One JSON document written to a produced body a piece at a time (see Pieces).
class JsonPieces {
 public:
  explicit JsonPieces(http::BodyWriter& out) : pieces_(out), w_(pieces_.text()) {}
  JsonPieces(const JsonPieces&) = delete;
  JsonPieces& operator=(const JsonPieces&) = delete;

  json::Writer& writer() { return w_; }
  boost::asio::awaitable<Status> flush() { return pieces_.flush(); }
  // Hands on the rest and the document's newline.
  boost::asio::awaitable<http::Produced> finish();
  // For a listing whose limit passes kLargeListing.
  boost::asio::awaitable<Status> reserve() { return pieces_.reserve(); }

 private:
  Pieces pieces_;
  json::Writer w_;
};

// An answer whose JSON document is written while it is sent, for documents that grow with what a
// client asks for (a listing's limit). The bytes are those writeJSON would give, and an answer
// within the server's threshold goes out exactly as writeJSON's would. `produce` is called with
// the request's context once the answer is being sent.
// Past this many rows a listing's answer may well outgrow what the server sends whole (no record
// is under 200 bytes), so it takes its place among the large answers before its statement leases
// a pooled connection: clients that ask for huge listings and never read them then hold at most
// the server's share of large answers in connections, not the whole pool.
inline constexpr int64_t kLargeListing = 256;

using JsonProducer =
    std::function<boost::asio::awaitable<http::Produced>(Context ctx, JsonPieces& out)>;
http::Response producedJSON(unsigned status, JsonProducer produce);

// How a producer ends when `what` failed with `e`: the failure's answer (as failure() gives it),
// unless the failure is that the client can no longer be reached, which needs no answer and no
// log line.
http::Produced producerFailed(std::string_view what, const Error& e);

// The error envelope with the status of `kind`, for a fault the handler itself finds.
http::Response reject(ErrorKind kind, std::string_view message);

// The answer to a failed service call: `what` failed with `e`. A failure answered 500 is logged
// first, one line for every endpoint under one tag; the answer carries the error's own text.
http::Response failure(std::string_view what, const Error& e);

// Decodes the body into `fields`; on a fault, the 400 answer to send.
std::optional<http::Response> decodeBody(const http::Request& req,
                                         std::span<const json::Field> fields);

// The decoded query parameter, "" when absent.
std::string queryText(const http::Request& req, std::string_view key);

}  // namespace quillery::handler

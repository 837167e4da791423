#pragma once
// What every endpoint answers with: one JSON document, the {"error": ...} envelope with the status
// its error's kind maps to, and the request-reading steps that answer 400 on a fault.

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

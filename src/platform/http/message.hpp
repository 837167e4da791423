#pragma once
// What a route handler sees of a request and what it gives back.

#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"

namespace quillery::http {

struct Request {
  std::string method;    // as sent, case-sensitive
  std::string target;    // as sent
  std::string path;      // decoded: percent escapes decoded, "%2F" included
  std::string rawQuery;  // the query string as sent, without '?'
  std::string body;
  // Cancelled when the client goes away while the request runs, or when the server closes.
  Context ctx;
};

struct Response {
  unsigned status = 200;
  // Written in this order. The server adds Content-Length and Date itself (a handler's own
  // Content-Length or Transfer-Encoding is ignored; its own Date is kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace quillery::http

#pragma once
// The server's own answers and the bytes of an answer's head. Internal to the server.

#include <ctime>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace quillery::http::detail {

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second.
class DateCache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  std::string text_;
};

bool iequals(std::string_view a, std::string_view b);

Response textAnswer(unsigned status, std::string body);
// 404 with the router's plain-text note.
Response notFound();
// The answers to requests that cannot be read; the connection closes after each.
Response closingAnswer(Response r);
// 307 to `location`, with a short hypertext note when `withNote`.
Response redirect(const std::string& location, bool withNote);
// 413 {"error":"请求体过大"}.
Response bodyTooLarge();
// 503 {"error":"服务器繁忙，请稍后重试"}: a request or answer the server has no room for now.
Response serverBusy();

// True when the handler asked for the connection to close after its answer.
bool wantsClose(const Response& res);

// How the body after a head is delimited.
enum class Framing { Length, Chunked, UntilClose };

// The head of an answer: status line, the handler's headers, the framing's header (Content-Length
// for Length, "Transfer-Encoding: chunked" for Chunked, none for UntilClose), Date, and
// "Connection: <connection>" unless empty or the handler set one. A status out of range is logged
// and answered as a bare 500 instead; so is the framing of a status that allows no body. Ends
// with the blank line.
std::string serializeHead(DateCache& date, const Response& res, Framing framing,
                          size_t contentLength, std::string_view connection);

// A whole answer with Content-Length: the head, then the body unless the request was HEAD (whose
// Content-Length is still the body's).
std::string serialize(DateCache& date, const Response& res, bool head, std::string_view connection);

// False for statuses that carry no body (1xx, 204, 304).
bool bodyAllowed(unsigned status);
// Whether a whole answer's body follows its head: not for a status without one, not for an invalid
// status (which goes out as a bare 500), not for a HEAD request.
bool bodyGoesOut(const Response& res, bool head);
// False for a status no answer can carry: such an answer goes out as a bare 500.
bool validStatus(unsigned status);

// The reason phrase of a status; "Unknown" for one without a name. (Beast knows them: defined in
// the session's translation unit.)
std::string_view reasonPhrase(unsigned status);

}  // namespace quillery::http::detail

/*
 * Builds the server's fixed answers and turns a response into the bytes to send. Both serialize
 * functions go through appendHead, which writes the status line, the handler's headers and then
 * what the server itself must add; the checks on the status decide whether framing headers and a
 * body follow. The formatted date lives in the DateCache the caller passes in, and header names
 * are compared without regard to ASCII case.
 */
#include "platform/http/answer.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillery::http::detail {

namespace {

// True when the comma-separated header value holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  // Whole items are compared, not substrings: in "keep-alive, Close" the second item is trimmed to
  // "Close" and matches "close", while "closed" would not.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The punctuation HTTP permits in a token. Blanks, colons and control bytes are absent, so a
  // name holding one is refused before it can break up the header line.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Quotes are escaped as well, because redirect() puts the result inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Appends the head to `out`, which has room reserved for `bodySize` more bytes.
void appendHead(std::string& out, DateCache& date, const Response& answer, Framing framing,
                size_t contentLength, std::string_view connection, size_t bodySize) {
  const Response* chosen = &answer;
  const Response fault{500, {}, {}};
  if (!validStatus(answer.status)) {
    QLOG("http: 无效的响应状态码 {}", answer.status);
    // The handler's headers are dropped along with its status. The length becomes 0 because
    // bodyGoesOut() withholds the body for the same invalid status, so head and body still agree.
    chosen = &fault;
    framing = Framing::Length;
    contentLength = 0;
  }
  const Response& res = *chosen;
  const unsigned status = res.status;

  // An estimate that spares reallocations: 3 headers and a body of 1000 bytes reserve 160 + 1000 +
  // 144 = 1304. A longer head merely makes the string grow.
  out.reserve(160 + bodySize + res.headers.size() * 48);
  out += fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  bool hasDate = false, hasConnection = false;
  for (const auto& [name, value] : res.headers) {
    // The framing headers are written below from `framing` alone; a second, differing one from the
    // handler would leave the client unsure where the body ends. A malformed name loses its whole
    // header, while a malformed value is only blanked.
    if (!validFieldName(name) || iequals(name, "Content-Length") ||
        iequals(name, "Transfer-Encoding")) {
      continue;
    }
    // A Date or Connection of the handler's own goes out as given and suppresses the server's.
    hasDate = hasDate || iequals(name, "Date");
    hasConnection = hasConnection || iequals(name, "Connection");
    out += name;
    out += ": ";
    // A line break inside a value would start a header of the client's choosing.
    for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    out += "\r\n";
  }
  // UntilClose matches neither case: the end of the connection is then what ends the body.
  if (bodyAllowed(status)) {
    if (framing == Framing::Length) out += fmt::format("Content-Length: {}\r\n", contentLength);
    if (framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += date.now();
    out += "\r\n";
  }
  if (!connection.empty() && !hasConnection) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

std::string_view DateCache::now() {
  std::time_t t = std::time(nullptr);
  // second_ starts at -1, so the first call formats. The view returned points into text_ and holds
  // only until a call in another second rewrites it, so callers copy it at once.
  if (t != second_) {
    second_ = t;
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text_ = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return text_;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale and bytes above 127
    // must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Response textAnswer(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response notFound() {
  Response r = textAnswer(404, "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response closingAnswer(Response r) {
  r.headers.emplace_back("Connection", "close");
  return r;
}

Response redirect(const std::string& location, bool withNote) {
  Response r{307, {{"Location", location}}, {}};
  if (withNote) {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // Only the note needs escaping; in the Location header the text goes out raw, apart from the
    // line breaks and NULs that appendHead() blanks.
    r.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
  }
  return r;
}

Response bodyTooLarge() {
  return Response{413, {{"Content-Type", "application/json"}}, "{\"error\":\"请求体过大\"}\n"};
}

Response serverBusy() {
  return Response{
      503, {{"Content-Type", "application/json"}}, "{\"error\":\"服务器繁忙，请稍后重试\"}\n"};
}

bool wantsClose(const Response& res) {
  // The header may be repeated, so the search goes on past a Connection line without "close".
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "Connection") && hasToken(value, "close")) return true;
  }
  return false;
}

bool bodyAllowed(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

bool validStatus(unsigned status) {
  return status >= 100 && status <= 999;
}

bool bodyGoesOut(const Response& res, bool head) {
  return validStatus(res.status) && bodyAllowed(res.status) && !head;
}

std::string serializeHead(DateCache& date, const Response& res, Framing framing,
                          size_t contentLength, std::string_view connection) {
  std::string out;
  appendHead(out, date, res, framing, contentLength, connection, 0);
  return out;
}

std::string serialize(DateCache& date, const Response& res, bool head,
                      std::string_view connection) {
  // Decided once for both the reservation and the append. The length passed on is the body's even
  // when the body stays behind.
  const bool withBody = bodyGoesOut(res, head);
  std::string out;
  appendHead(out, date, res, Framing::Length, res.body.size(), connection,
             withBody ? res.body.size() : 0);
  if (withBody) out += res.body;
  return out;
}

}  // namespace quillery::http::detail

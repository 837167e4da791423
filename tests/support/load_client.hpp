#pragma once
// What the load drivers (tests/fault, tests/scale) share: an HTTP client on one keep-alive
// connection with a deadline on every exchange, blocking libpq for set-up and the final checks,
// and a few helpers to read answers. Header-only: each driver is one translation unit, which
// also compiles Boost.JSON (<boost/json/src.hpp>).

#include <libpq-fe.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillery::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// Steady-clock nanoseconds: orders the driver's own events.
inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock microseconds since the epoch: comparable with the database's clock_timestamp() on
// the same machine.
inline int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Answer {
  int64_t start = 0, end = 0;          // steady ns: request begun, answer complete
  int64_t wallStart = 0, wallEnd = 0;  // the same in wall-clock microseconds
  bool transportOk = false;
  bool timedOut = false;
  std::string transportError;
  int status = 0;
  std::string contentType;
  std::string body;
};

class Client {
 public:
  Client(asio::any_io_executor ex, std::string host, std::string port, int deadlineSeconds)
      : ex_(ex), host_(std::move(host)), port_(std::move(port)), deadline_(deadlineSeconds) {}

  asio::awaitable<Answer> send(http::verb method, std::string target, std::string body) {
    int64_t wallStart = wallMicros();
    Answer a = co_await exchange(method, std::move(target), std::move(body));
    a.end = nowNs();
    a.wallStart = wallStart;
    a.wallEnd = wallMicros();
    co_return a;
  }

 private:
  asio::awaitable<Answer> exchange(http::verb method, std::string target, std::string body) {
    Answer a;
    a.start = nowNs();
    if (!stream_) {
      stream_.emplace(ex_);
      stream_->expires_after(std::chrono::seconds(deadline_));
      asio::ip::tcp::resolver resolver(ex_);
      boost::system::error_code ec;
      auto eps = co_await resolver.async_resolve(host_, port_,
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await stream_->async_connect(eps, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        a.timedOut = ec == beast::error::timeout;
        a.transportError = "connect: " + ec.message();
        stream_.reset();
        co_return a;
      }
    }
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host_);
    req.keep_alive(true);
    if (method == http::verb::post || method == http::verb::put) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    stream_->expires_after(std::chrono::seconds(deadline_));
    boost::system::error_code ec;
    co_await http::async_write(*stream_, req, asio::redirect_error(asio::use_awaitable, ec));
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (!ec) {
      co_await http::async_read(*stream_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      a.timedOut = ec == beast::error::timeout;
      a.transportError = ec.message();
      stream_.reset();
      buffer_.clear();
      co_return a;
    }
    auto& res = parser.get();
    a.transportOk = true;
    a.status = static_cast<int>(res.result_int());
    a.contentType = std::string(res[http::field::content_type]);
    a.body = std::move(res.body());
    if (!res.keep_alive()) {
      stream_.reset();
      buffer_.clear();
    }
    co_return a;
  }

  asio::any_io_executor ex_;
  std::string host_, port_;
  int deadline_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

inline std::string shortText(const std::string& s, size_t n = 160) {
  return s.size() <= n ? s : s.substr(0, n) + "...";
}

// The body as JSON when it is one value followed by exactly the newline the service ends with.
inline std::optional<json::value> parseJsonLine(const std::string& body) {
  if (body.empty() || body.back() != '\n') return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

// ---- Blocking libpq, for set-up and checks (never on the load's I/O thread).

struct PgResult {
  bool ok = false;
  std::string error;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

inline PgResult sql(const std::string& conninfo, const std::string& statement) {
  PgResult out;
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    out.error = PQerrorMessage(c);
    PQfinish(c);
    return out;
  }
  PGresult* r = PQexec(c, statement.c_str());
  auto st = PQresultStatus(r);
  if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
    out.ok = true;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::optional<std::string>> row;
      for (int j = 0; j < PQnfields(r); ++j) {
        if (PQgetisnull(r, i, j))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
      }
      out.rows.push_back(std::move(row));
    }
  } else {
    out.error = PQresultErrorMessage(r);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

}  // namespace quillery::load

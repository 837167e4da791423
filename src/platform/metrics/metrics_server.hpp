#pragma once
// The scrape listener: GET /metrics answers the exposition, on an address of its own, so the API's
// routes and answers stay exactly as they are. It runs on the API's io_context: a scrape is
// collected on the same thread that records, between two requests' steps.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/metrics.hpp"

namespace quillery::metrics {

// The exposition's media type, text format 0.0.4.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsServer {
 public:
  // `metrics` must outlive the server.
  MetricsServer(boost::asio::io_context& io, Metrics& metrics);
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // As http::Server::listen.
  Status listen(std::string_view address) { return server_->listen(address); }
  unsigned short port() const { return server_->port(); }
  void start() { server_->start(); }
  void close() { server_->close(); }

 private:
  Metrics& metrics_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace quillery::metrics

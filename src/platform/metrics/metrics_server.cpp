/*
 * Serves the metrics on an HTTP server of its own with the single route /metrics, rendering a
 * fresh scrape for each GET or HEAD and answering other methods with 405.
 */
#include "platform/metrics/metrics_server.hpp"

namespace quillery::metrics {

namespace {

boost::asio::awaitable<http::Response> answer(Metrics& metrics, const http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_return http::Response{
        405,
        {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET, HEAD"}},
        "405 Method Not Allowed"};
  }
  co_return http::Response{200, {{"Content-Type", std::string(kContentType)}}, metrics.scrape()};
}

}  // namespace

MetricsServer::MetricsServer(boost::asio::io_context& io, Metrics& metrics) : metrics_(metrics) {
  router_.add("/metrics");
  http::ServerSettings settings;
  // A scrape is small; nothing about it needs the API's budgets.
  settings.bodyLimit = 0;
  settings.maxStreams = 0;
  // The handler reaches metrics_ through this, so the object must stay at its address while the
  // server can call it.
  server_ = std::make_unique<http::Server>(
      io, router_, [this](int, http::Request& req) { return answer(metrics_, req); }, settings);
}

}  // namespace quillery::metrics

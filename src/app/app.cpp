#include "app/app.hpp"

namespace quillery::app {

namespace asio = boost::asio;

App::App(asio::io_context& io, std::shared_ptr<store::Store> store)
    : store_(std::move(store)), service_(store_), handler_(service_) {
  handler_.RegisterRoutes(router_);
  healthRoute_ = router_.add("/api/v1/health");
  server_ = std::make_unique<http::Server>(
      io, router_, [this](int route, http::Request& req) { return dispatch(route, req); });
}

asio::awaitable<http::Response> App::dispatch(int route, http::Request& req) {
  if (route == healthRoute_) co_return co_await health();
  co_return co_await handler_.handle(route, req);
}

asio::awaitable<http::Response> App::health() {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = co_await store_->IsReady() ? R"({"status":"ok","service":"quillery"})"
                                      : R"({"status":"degraded","service":"quillery"})";
  co_return r;
}

}  // namespace quillery::app

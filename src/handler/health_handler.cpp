#include "handler/health_handler.hpp"

namespace quillery::handler {

// Written by hand, not through the JSON writer: the one answer without a trailing newline.
Task HealthHandler::handleHealth(http::Request&) {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = co_await store_->IsReady() ? R"({"status":"ok","service":"quillery"})"
                                      : R"({"status":"degraded","service":"quillery"})";
  co_return r;
}

}  // namespace quillery::handler

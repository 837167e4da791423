/*
 * Wires the service together: the server hands each matched route to the API, which works on the
 * store. The settings are completed first, since the server is built from them.
 */
#include "app/app.hpp"

namespace quillery::app {

App::App(boost::asio::io_context& io, std::shared_ptr<store::Store> store,
         http::ServerSettings settings, handler::InputLimits limits,
         std::shared_ptr<const access::KeyRing> keys, metrics::Metrics* metrics)
    : store_(std::move(store)), api_(store_, limits, keys) {
  settings.identifyClients = keys != nullptr;
  settings.routeBodyLimits = api_.routeBodyLimits();
  if (metrics) {
    settings.observer = metrics;
    std::vector<std::string> labels;
    // An empty label marks the end of the table, so labels keep their route numbers as indexes.
    for (int route = 0; !api_.routes().label(route).empty(); ++route) {
      labels.emplace_back(api_.routes().label(route));
    }
    metrics->setRoutes(labels);
    // The metrics outlive the App, so the store is held weakly; once gone, it reads as not ready
    // with zero connections.
    metrics->onScrape([weak = std::weak_ptr<store::Store>(store_)](metrics::Metrics& m) {
      auto held = weak.lock();
      const auto pool = held ? held->poolStats() : std::nullopt;
      m.setDatabaseReady(pool.has_value());
      if (pool) {
        m.setPool(pool->open, pool->idle, pool->inUse, pool->waiting);
      } else {
        m.setPool(0, 0, 0, 0);
      }
    });
  }
  server_ = std::make_unique<http::Server>(
      io, api_.router(),
      [this](int route, http::Request& req) { return api_.dispatch(route, req); }, settings);
}

}  // namespace quillery::app

#include "app/app.hpp"

namespace quillery::app {

App::App(boost::asio::io_context& io, std::shared_ptr<store::Store> store,
         http::ServerSettings settings, handler::InputLimits limits,
         std::shared_ptr<const access::KeyRing> keys)
    : store_(std::move(store)), api_(store_, limits, keys) {
  settings.identifyClients = keys != nullptr;
  settings.routeBodyLimits = api_.routeBodyLimits();
  server_ = std::make_unique<http::Server>(
      io, api_.router(),
      [this](int route, http::Request& req) { return api_.dispatch(route, req); }, settings);
}

}  // namespace quillery::app

#pragma once
// The object graph of a running service: store, API (service, handlers, route table) and server.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "access/key_ring.hpp"
#include "handler/api.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/metrics.hpp"
#include "store/store.hpp"

namespace quillery::app {

class App {
 public:
  // With keys, every route but health asks for one; without, no request header is looked at.
  // With metrics (which must outlive the App), the server, the routes and the store report to it.
  App(boost::asio::io_context& io, std::shared_ptr<store::Store> store,
      http::ServerSettings settings = {}, handler::InputLimits limits = {},
      std::shared_ptr<const access::KeyRing> keys = nullptr, metrics::Metrics* metrics = nullptr);

  http::Server& server() { return *server_; }

 private:
  std::shared_ptr<store::Store> store_;
  handler::Api api_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace quillery::app

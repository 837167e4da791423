#pragma once
// The object graph of a running service: store, API (service, handlers, route table) and server.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "handler/api.hpp"
#include "platform/http/server.hpp"
#include "store/store.hpp"

namespace quillery::app {

class App {
 public:
  App(boost::asio::io_context& io, std::shared_ptr<store::Store> store,
      http::ServerSettings settings = {}, handler::InputLimits limits = {});

  http::Server& server() { return *server_; }

 private:
  std::shared_ptr<store::Store> store_;
  handler::Api api_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace quillery::app

#pragma once
// The object graph of a running service: store, service, handler, router and server.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "handler/memory_handler.hpp"
#include "platform/http/server.hpp"
#include "service/memory_service.hpp"
#include "store/store.hpp"

namespace quillery::app {

class App {
 public:
  App(boost::asio::io_context& io, std::shared_ptr<store::Store> store);

  http::Server& server() { return *server_; }

 private:
  boost::asio::awaitable<http::Response> dispatch(int route, http::Request& req);
  boost::asio::awaitable<http::Response> health();

  std::shared_ptr<store::Store> store_;
  service::MemoryService service_;
  handler::MemoryHandler handler_;
  http::Router router_;
  int healthRoute_ = -1;
  std::unique_ptr<http::Server> server_;
};

}  // namespace quillery::app

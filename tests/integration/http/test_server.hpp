#pragma once
// A listening server on 127.0.0.1 and an ephemeral port, its io_context on a thread of its own.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/http/server.hpp"

namespace quillery::http::testing {

class ServerThread {
 public:
  // `router` must outlive the object.
  ServerThread(const Router& router, Server::Handler handler, ServerSettings settings = {})
      : server_(io_, router, std::move(handler), settings) {
    auto status = server_.listen("127.0.0.1:0");
    if (!status) throw std::runtime_error(status.error().message());
    server_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    closeServer();
    work_.reset();
    thread_.join();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  unsigned short port() const { return server_.port(); }

  Server::Stats stats() {
    std::promise<Server::Stats> got;
    boost::asio::post(io_, [&] { got.set_value(server_.stats()); });
    return got.get_future().get();
  }

  // Closes the server on its own thread and waits until it has.
  void closeServer() {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      server_.close();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  Server server_;
  std::thread thread_;
};

}  // namespace quillery::http::testing

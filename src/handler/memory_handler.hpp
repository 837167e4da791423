#pragma once
// The API endpoints: one object, routed by number, answering JSON.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/http/message.hpp"
#include "platform/http/router.hpp"
#include "service/memory_service.hpp"

namespace quillery::handler {

class MemoryHandler {
 public:
  explicit MemoryHandler(service::MemoryService& svc) : svc_(svc) {}

  // Registers the nine API patterns on `mux`, in table order.
  void RegisterRoutes(http::Router& mux);
  // True for the route numbers RegisterRoutes handed out.
  bool owns(int route) const;
  boost::asio::awaitable<http::Response> handle(int route, http::Request& req);

 private:
  enum class Route {
    Memories,
    MemoryByID,
    Query,
    Consolidate,
    Decay,
    Categories,
    Thinking,
    ThinkingByID,
    ThinkingStats,
  };
  static constexpr size_t kRoutes = 9;

  boost::asio::awaitable<http::Response> listMemories(http::Request& req);
  boost::asio::awaitable<http::Response> createMemory(http::Request& req);
  boost::asio::awaitable<http::Response> handleMemoryByID(http::Request& req);
  boost::asio::awaitable<http::Response> getMemory(http::Request& req, std::string id);
  boost::asio::awaitable<http::Response> updateMemory(http::Request& req, std::string id);
  boost::asio::awaitable<http::Response> deleteMemory(http::Request& req, std::string id);
  boost::asio::awaitable<http::Response> handleCategories(http::Request& req);
  boost::asio::awaitable<http::Response> handleQuery(http::Request& req);
  boost::asio::awaitable<http::Response> handleConsolidate(http::Request& req);
  boost::asio::awaitable<http::Response> handleDecay(http::Request& req);
  boost::asio::awaitable<http::Response> listThinkingLogs(http::Request& req);
  boost::asio::awaitable<http::Response> createThinkingLog(http::Request& req);
  boost::asio::awaitable<http::Response> handleThinkingByID(http::Request& req);
  boost::asio::awaitable<http::Response> handleThinkingStats(http::Request& req);

  service::MemoryService& svc_;
  int firstRoute_ = -1;
};

}  // namespace quillery::handler

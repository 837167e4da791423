#pragma once
// The service's HTTP API: its handlers and the one table of its routes. The application, the fuzz
// targets and the tests all build it here, so that they route alike.

#include <memory>
#include <vector>

#include "access/key_ring.hpp"
#include "handler/access.hpp"
#include "handler/health_handler.hpp"
#include "handler/memory_handler.hpp"
#include "handler/route_table.hpp"
#include "handler/thinking_handler.hpp"
#include "handler/user_handler.hpp"
#include "platform/http/server.hpp"
#include "service/memory_service.hpp"
#include "store/store.hpp"

namespace quillery::handler {

// Every route of the API, health included. Their patterns are numbered by the router in the order
// they first appear here. With a gate, requests pass its access check.
RouteTable RegisterRoutes(MemoryHandler& memories, ThinkingHandler& thinking, HealthHandler& health,
                          UserHandler& users, const Gate* gate = nullptr);

class Api {
 public:
  // With a null store, requests can be routed but not dispatched. With keys, every route but
  // health asks for one (handler/access.hpp); the server must then identify clients.
  explicit Api(std::shared_ptr<store::Store> store, InputLimits limits = {},
               std::shared_ptr<const access::KeyRing> keys = nullptr);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const RouteTable& routes() const { return routes_; }
  const http::Router& router() const { return routes_.router(); }
  Task dispatch(int route, http::Request& req) const { return routes_.dispatch(route, req); }
  // The routes whose body limit is not the server's own (the import's), for its settings.
  std::vector<http::ServerSettings::RouteBodyLimit> routeBodyLimits() const;

 private:
  service::MemoryService service_;
  MemoryHandler memories_;
  ThinkingHandler thinking_;
  HealthHandler health_;
  UserHandler users_;
  std::unique_ptr<Gate> gate_;  // null without keys
  InputLimits limits_;
  RouteTable routes_;
};

}  // namespace quillery::handler

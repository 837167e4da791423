#pragma once
// The health endpoint: answers every method, with whether the database is reachable.

#include <memory>

#include "handler/route_table.hpp"
#include "store/store.hpp"

namespace quillery::handler {

class HealthHandler {
 public:
  explicit HealthHandler(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Task handleHealth(http::Request& req);

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace quillery::handler

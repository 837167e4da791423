#pragma once
// One user's data as a whole: export (GET /api/v1/users/{user_id}/export), import (POST
// /api/v1/users/{user_id}/import) and erasure (DELETE /api/v1/users/{user_id}). The three share
// the by-id pattern /api/v1/users/{id}: the export and the import find their user before the
// last segment of the id and check the caller's scope for that user themselves.

#include <string>

#include "handler/route_table.hpp"
#include "service/memory_service.hpp"

namespace quillery::handler {

class UserHandler {
 public:
  explicit UserHandler(service::MemoryService& svc) : svc_(svc) {}

  Task exportUser(http::Request& req, std::string id, const Caller& caller);
  Task importUser(http::Request& req, std::string id, const Caller& caller);
  Task forgetUser(http::Request& req, std::string id);

 private:
  service::MemoryService& svc_;
};

}  // namespace quillery::handler

#pragma once
// The memory endpoints: listing, intake, one memory by id, category counts, recall and maintenance.
// Routed by the table in handler/api.cpp, which has already checked the method (and the id).

#include <string>

#include "handler/route_table.hpp"
#include "service/memory_service.hpp"

namespace quillery::handler {

class MemoryHandler {
 public:
  explicit MemoryHandler(service::MemoryService& svc) : svc_(svc) {}

  Task listMemories(http::Request& req);
  Task createMemory(http::Request& req);
  // By id: only records of the caller's users are read, replaced or deleted; any other id is
  // answered as one that does not exist.
  Task getMemory(http::Request& req, std::string id, const Caller& caller);
  Task updateMemory(http::Request& req, std::string id, const Caller& caller);
  Task deleteMemory(http::Request& req, std::string id, const Caller& caller);
  Task handleCategories(http::Request& req);
  Task handleQuery(http::Request& req);
  Task handleConsolidate(http::Request& req);
  Task handleDecay(http::Request& req);

 private:
  service::MemoryService& svc_;
};

}  // namespace quillery::handler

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
  Task getMemory(http::Request& req, std::string id);
  Task updateMemory(http::Request& req, std::string id);
  Task deleteMemory(http::Request& req, std::string id);
  Task handleCategories(http::Request& req);
  Task handleQuery(http::Request& req);
  Task handleConsolidate(http::Request& req);
  Task handleDecay(http::Request& req);

 private:
  service::MemoryService& svc_;
};

}  // namespace quillery::handler

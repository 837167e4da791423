#pragma once
// The thinking-log endpoints: listing, saving, one log by id and the statistics.
// Routed by the table in handler/api.cpp, which has already checked the method (and the id).

#include <string>

#include "handler/route_table.hpp"
#include "service/memory_service.hpp"

namespace quillery::handler {

class ThinkingHandler {
 public:
  explicit ThinkingHandler(service::MemoryService& svc) : svc_(svc) {}

  Task listThinkingLogs(http::Request& req);
  Task createThinkingLog(http::Request& req);
  // Only logs of the caller's users; any other id is answered as one that does not exist.
  Task getThinkingLog(http::Request& req, std::string id, const Caller& caller);
  Task handleThinkingStats(http::Request& req);

 private:
  service::MemoryService& svc_;
};

}  // namespace quillery::handler

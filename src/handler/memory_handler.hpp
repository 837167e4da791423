#pragma once
// The memory endpoints: listing, intake, one memory by id, category counts, recall and maintenance.
// Routed by the table in handler/api.cpp, which has already checked the method (and the id).

#include <cstdint>
#include <string>

#include "handler/route_table.hpp"
#include "model/rules.hpp"
#include "service/memory_service.hpp"

namespace quillery::handler {

// What the endpoints refuse of their input beyond what the routes define.
struct InputLimits {
  // Characters of a recall's "query_text"; past it the answer is 400. 0: no limit.
  std::uint64_t queryText = model::kQueryTextLimit;
  // Bytes of an import's body; the server refuses a larger one with 413. 0: the server's own
  // body limit, as for every other request.
  std::uint64_t importBody = model::kImportBodyLimit;
};

class MemoryHandler {
 public:
  explicit MemoryHandler(service::MemoryService& svc, InputLimits limits = {})
      : svc_(svc), limits_(limits) {}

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
  InputLimits limits_;
};

}  // namespace quillery::handler

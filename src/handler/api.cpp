#include "handler/api.hpp"

namespace quillery::handler {

namespace {

// The 400 texts of the by-id patterns reached with nothing after their slash, whatever the method.
constexpr std::string_view kNoMemoryID = "缺少记忆 ID";
constexpr std::string_view kNoThinkingID = "缺少思考日志 ID";

}  // namespace

RouteTable RegisterRoutes(MemoryHandler& m, ThinkingHandler& t, HealthHandler& h) {
  using M = MemoryHandler;
  using T = ThinkingHandler;
  // An exact pattern wins over a by-id one: "/api/v1/memories/query" never reaches getMemory.
  return RouteTable({
      {"/api/v1/memories", kGet, m, &M::listMemories},
      {"/api/v1/memories", kPost, m, &M::createMemory},
      {"/api/v1/memories/{id}", kGet, m, &M::getMemory, kNoMemoryID},
      {"/api/v1/memories/{id}", kPut, m, &M::updateMemory, kNoMemoryID},
      {"/api/v1/memories/{id}", kDelete, m, &M::deleteMemory, kNoMemoryID},
      {"/api/v1/memories/query", kPost, m, &M::handleQuery},
      {"/api/v1/memories/consolidate", kPost, m, &M::handleConsolidate},
      {"/api/v1/memories/decay", kPost, m, &M::handleDecay},
      {"/api/v1/memories/categories", kGet, m, &M::handleCategories},
      {"/api/v1/thinking", kGet, t, &T::listThinkingLogs},
      {"/api/v1/thinking", kPost, t, &T::createThinkingLog},
      {"/api/v1/thinking/{id}", kGet, t, &T::getThinkingLog, kNoThinkingID},
      {"/api/v1/thinking/stats", kGet, t, &T::handleThinkingStats},
      {"/api/v1/health", kAnyMethod, h, &HealthHandler::handleHealth},
  });
}

Api::Api(std::shared_ptr<store::Store> store, InputLimits limits)
    : service_(store),
      memories_(service_, limits),
      thinking_(service_),
      health_(std::move(store)),
      routes_(RegisterRoutes(memories_, thinking_, health_)) {}

}  // namespace quillery::handler

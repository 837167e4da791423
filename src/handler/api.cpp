#include "handler/api.hpp"

#include "model/rules.hpp"

namespace quillery::handler {

namespace {

// The 400 texts of the by-id patterns reached with nothing after their slash, whatever the method.
constexpr std::string_view kNoMemoryID = "缺少记忆 ID";
constexpr std::string_view kNoThinkingID = "缺少思考日志 ID";
constexpr std::string_view kNoUserID = "缺少用户 ID";
// Export (GET), import (POST) and erasure (DELETE) of one user's data.
constexpr std::string_view kUsersPattern = "/api/v1/users/{id}";

}  // namespace

RouteTable RegisterRoutes(MemoryHandler& m, ThinkingHandler& t, HealthHandler& h,
                          UserHandler& u, const Gate* gate) {
  using M = MemoryHandler;
  using T = ThinkingHandler;
  using U = UserHandler;
  // An exact pattern wins over a by-id one: "/api/v1/memories/query" never reaches getMemory.
  return RouteTable(
      {
          {"/api/v1/memories", kGet, m, &M::listMemories, kQueryUser},
          {"/api/v1/memories", kPost, m, &M::createMemory, kBodyUser},
          {"/api/v1/memories/{id}", kGet, m, &M::getMemory, kNoMemoryID, kOwnRecords},
          {"/api/v1/memories/{id}", kPut, m, &M::updateMemory, kNoMemoryID, kOwnRecords},
          {"/api/v1/memories/{id}", kDelete, m, &M::deleteMemory, kNoMemoryID, kOwnRecords},
          {"/api/v1/memories/query", kPost, m, &M::handleQuery, kBodyUser},
          {"/api/v1/memories/consolidate", kPost, m, &M::handleConsolidate, kBodyUser},
          {"/api/v1/memories/decay", kPost, m, &M::handleDecay, kBodyUser},
          {"/api/v1/memories/categories", kGet, m, &M::handleCategories, kQueryUser},
          {"/api/v1/thinking", kGet, t, &T::listThinkingLogs, kQueryUserOrEveryone},
          // A log saved without a user is the administrator's.
          {"/api/v1/thinking", kPost, t, &T::createThinkingLog,
           BodyUserOr(model::kThinkingDefaultUser)},
          {"/api/v1/thinking/{id}", kGet, t, &T::getThinkingLog, kNoThinkingID, kOwnRecords},
          {"/api/v1/thinking/stats", kGet, t, &T::handleThinkingStats, kEveryone},
          {"/api/v1/health", kAnyMethod, h, &HealthHandler::handleHealth, kOpen},
          // "<user>/export" and "<user>/import": the handlers check the user before the action.
          {kUsersPattern, kGet, u, &U::exportUser, kNoUserID, kInHandler},
          {kUsersPattern, kPost, u, &U::importUser, kNoUserID, kInHandler},
          {kUsersPattern, kDelete, u, &U::forgetUser, kNoUserID, kPathUser},
      },
      gate);
}

Api::Api(std::shared_ptr<store::Store> store, InputLimits limits,
         std::shared_ptr<const access::KeyRing> keys)
    : service_(store),
      memories_(service_, limits),
      thinking_(service_),
      health_(std::move(store)),
      users_(service_),
      gate_(keys ? std::make_unique<Gate>(std::move(keys)) : nullptr),
      limits_(limits),
      routes_(RegisterRoutes(memories_, thinking_, health_, users_, gate_.get())) {}

std::vector<http::ServerSettings::RouteBodyLimit> Api::routeBodyLimits() const {
  std::vector<http::ServerSettings::RouteBodyLimit> out;
  if (limits_.importBody == 0) return out;
  for (int r = 0; !routes_.label(r).empty(); ++r) {
    if (routes_.label(r) == kUsersPattern) {
      out.push_back({r, "POST", static_cast<size_t>(limits_.importBody)});
    }
  }
  return out;
}

}  // namespace quillery::handler

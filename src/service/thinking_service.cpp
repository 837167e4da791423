// Thinking logs: a saved log needs content and belongs to "admin_admin" when nobody is named; the
// rest passes straight to the store.

#include "service/memory_service.hpp"

namespace quillery::service {

Task<Status> MemoryService::SaveThinkingLog(Context ctx, model::ThinkingLog& tl) {
  if (tl.Content.empty()) co_return Fail("content 不能为空");
  if (tl.UserID.empty()) tl.UserID = "admin_admin";
  co_return co_await store_->SaveThinkingLog(ctx, tl);
}

Task<Result<std::vector<model::ThinkingLog>>> MemoryService::QueryThinkingLogs(
    Context ctx, model::ThinkingQuery q) {
  co_return co_await store_->QueryThinkingLogs(ctx, std::move(q));
}

Task<Result<std::optional<model::ThinkingLog>>> MemoryService::GetThinkingLogByID(Context ctx,
                                                                                  std::string id) {
  co_return co_await store_->GetThinkingLogByID(ctx, std::move(id));
}

Task<Result<model::ThinkingStats>> MemoryService::GetThinkingStats(Context ctx) {
  co_return co_await store_->GetThinkingStats(ctx);
}

Task<Result<int64_t>> MemoryService::ConsolidateMemories(Context ctx, std::string userID) {
  co_return co_await store_->ConsolidateMemories(ctx, std::move(userID));
}

Task<Result<DecayCounts>> MemoryService::DecayMemories(Context ctx, std::string userID) {
  auto r = co_await store_->DecayMemories(ctx, std::move(userID));
  if (!r) co_return std::unexpected(r.error());
  co_return DecayCounts{r->decayed, r->deleted};
}

}  // namespace quillery::service

// Thinking logs: a saved log needs content and belongs to the administrator when nobody is named;
// the rest passes straight to the store.

#include "model/rules.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/pg/pool.hpp"
#include "service/memory_service.hpp"

namespace quillery::service {

Task<Status> MemoryService::SaveThinkingLog(Context ctx, model::ThinkingLog& tl) {
  if (tl.Content.empty()) co_return Fail("content 不能为空");
  model::ApplyThinkingUserDefault(tl);
  // A log saved while the user's data is being erased is acknowledged after the erasure or erased
  // with it, as an intake is.
  std::shared_ptr<void> held = co_await userGate_.shared(ctx, tl.UserID);
  if (!held) co_return std::unexpected(pg::errCancelled());
  Status saved = co_await store_->SaveThinkingLog(ctx, tl);
  if (saved) {
    if (auto* m = metrics::installed()) m->thinkingLogSaved();
  }
  co_return saved;
}

Task<Result<std::vector<model::ThinkingLog>>> MemoryService::QueryThinkingLogs(
    Context ctx, model::ThinkingQuery q) {
  co_return co_await store_->QueryThinkingLogs(ctx, std::move(q));
}

Task<Status> MemoryService::StreamThinkingLogs(Context ctx, model::ThinkingQuery q,
                                               store::Store::ThinkingSink sink) {
  co_return co_await store_->StreamThinkingLogs(ctx, std::move(q), std::move(sink));
}

Task<Result<std::optional<model::ThinkingLog>>> MemoryService::GetThinkingLogByID(
    Context ctx, std::string id, const model::UserScope* owners) {
  co_return co_await store_->GetThinkingLogByID(ctx, std::move(id), owners);
}

Task<Result<model::ThinkingStats>> MemoryService::GetThinkingStats(Context ctx) {
  co_return co_await store_->GetThinkingStats(ctx);
}

}  // namespace quillery::service

// Maintenance on request: the passes are the store's; the service hands their results on unchanged.

#include "service/memory_service.hpp"

namespace quillery::service {

Task<Result<int64_t>> MemoryService::ConsolidateMemories(Context ctx, std::string userID) {
  co_return co_await store_->ConsolidateMemories(ctx, std::move(userID));
}

Task<Result<DecayCounts>> MemoryService::DecayMemories(Context ctx, std::string userID) {
  auto r = co_await store_->DecayMemories(ctx, std::move(userID));
  if (!r) co_return std::unexpected(r.error());
  co_return DecayCounts{r->decayed, r->deleted};
}

}  // namespace quillery::service

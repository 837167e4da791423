// Maintenance on request: the passes are the store's; the service hands their results on unchanged.

#include <chrono>

#include "platform/metrics/metrics.hpp"
#include "service/memory_service.hpp"

namespace quillery::service {

Task<Result<int64_t>> MemoryService::ConsolidateMemories(Context ctx, std::string userID) {
  const auto started = std::chrono::steady_clock::now();
  auto merges = co_await store_->ConsolidateMemories(ctx, std::move(userID));
  // Only a successful pass is counted; its duration includes the time suspended on the store. With
  // no metrics installed, the result is returned all the same.
  if (auto* m = metrics::installed(); m && merges) {
    m->consolidated(*merges, std::chrono::steady_clock::now() - started);
  }
  co_return merges;
}

Task<Result<DecayCounts>> MemoryService::DecayMemories(Context ctx, std::string userID) {
  auto r = co_await store_->DecayMemories(ctx, std::move(userID));
  // Leaves before r is dereferenced, so a failed pass records no counts and its error reaches the
  // caller as it was.
  if (!r) co_return std::unexpected(r.error());
  if (auto* m = metrics::installed()) m->decayed(r->decayed, r->deleted);
  co_return DecayCounts{r->decayed, r->deleted};
}

}  // namespace quillery::service

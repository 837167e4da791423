#include "service/memory_service.hpp"

#include "model/rules.hpp"
#include "platform/compute/offload.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"

namespace quillery::service {

namespace {
// Above this much work (model::NearDuplicateWork, about bytes handled) the search runs on the
// worker thread: contents may be megabytes long and keyword lists tens of thousands long, and the
// requests of everybody else would wait for it.
constexpr size_t kInlineSimilarityWork = 64 * 1024;

// How often intake searches for a memory to fold a new one into when the one it found keeps
// being replaced or deleted before the merge lands; then it stores the memory as new.
constexpr int kMergeSearches = 3;

// The first stored memory that says the same as `newMem`, taken whole out of `stored`.
Result<std::optional<model::MemoryEntry>> FirstSimilar(store::IntakeCandidates& stored,
                                                       const model::MemoryEntry& newMem,
                                                       const model::StopCheck& stop = {}) {
  std::optional<size_t> at = model::FirstNearDuplicate(stored.compared(), newMem, stop);
  if (!at) return std::nullopt;
  auto found = stored.take(*at);
  if (!found) return std::unexpected(found.error());
  return std::move(*found);
}
}  // namespace

Task<Status> MemoryService::CreateMemory(Context ctx, model::MemoryEntry& entry) {
  if (entry.UserID.empty()) co_return Fail("user_id 不能为空");
  if (entry.Content.empty()) co_return Fail("content 不能为空");
  model::ApplyIntakeDefaults(entry);

  // Taken once for the whole intake, retries included: taken again while a forget waits for the
  // first hold, it would wait behind that forget for ever.
  std::shared_ptr<void> held = co_await userGate_.shared(ctx, entry.UserID);
  if (!held) co_return std::unexpected(pg::errCancelled());
  std::shared_ptr<void> turn;
  if (store_->intakeLocked()) {
    turn = co_await intakeTurns_.alone(ctx, entry.UserID);
    if (!turn) co_return std::unexpected(pg::errCancelled());
  }
  // The search and the write form one unit: another intake for this user, at this instance or
  // another, waits until this one is written.
  auto scope = co_await store_->BeginIntake(entry.UserID);
  if (!scope) co_return std::unexpected(scope.error());
  bool merged = false;
  Status written = co_await intakeWrite(ctx, *scope, entry, merged);
  if (written) {
    if (auto* m = metrics::installed()) m->intake(merged);
  }
  co_return written;
}

Task<Status> MemoryService::intakeWrite(Context ctx, store::IntakeScope& scope,
                                        model::MemoryEntry& entry, bool& merged) {
  for (int searches = 1;; ++searches) {
    auto found = co_await findSimilar(ctx, scope, entry);
    // A unit that could not begin (the user's lock not taken in time, no database) fails the
    // intake. A search that failed inside the transaction ended it (the server refused the user
    // id, a timeout): as for any failed search, the memory is stored as if nothing were like it,
    // in a unit of its own, and the answer is that write's.
    if (const Error* failed = scope.beginFailure(); !found && failed != nullptr) {
      co_return std::unexpected(*failed);
    }
    if (!found && !scope.usable()) {
      auto fresh = co_await store_->BeginIntake(entry.UserID);
      if (!fresh) co_return std::unexpected(fresh.error());
      scope = std::move(*fresh);
      co_return co_await scope.Insert(ctx, entry);
    }
    // A failed duplicate search is not reported: the memory is inserted as if none existed. So it
    // is when the memories found keep changing under the merge: stored, if not folded.
    if (!found || !*found || searches > kMergeSearches) co_return co_await scope.Insert(ctx, entry);
    auto rewritten = co_await mergeMemory(ctx, scope, std::move(**found), entry);
    if (!rewritten) co_return std::unexpected(rewritten.error());
    if (*rewritten) {
      merged = true;
      co_return Status{};
    }
    // The memory found was deleted or replaced since the search (by a client's delete or replace,
    // or a consolidation): the answer must not say "saved" for nothing. Search again.
  }
}

Task<Result<std::optional<model::MemoryEntry>>> MemoryService::findSimilar(
    Context ctx, store::IntakeScope& scope, const model::MemoryEntry& newMem) {
  auto listed = co_await scope.Candidates(ctx);
  if (!listed) co_return std::unexpected(listed.error());
  if (model::NearDuplicateWork(listed->compared(), newMem) <= kInlineSimilarityWork) {
    co_return FirstSimilar(*listed, newMem);
  }
  // Everything the job reads is moved or copied in. Named, not a temporary: GCC 12 destroys a
  // closure passed as a temporary to an awaited coroutine twice.
  auto job = [stored = std::move(*listed), newMem](const model::StopCheck& stop) mutable {
    return FirstSimilar(stored, newMem, stop);
  };
  auto found = co_await compute::Offload(ctx, std::move(job));
  if (!found) co_return std::unexpected(pg::errCancelled());
  co_return std::move(*found);
}

Task<Result<bool>> MemoryService::mergeMemory(Context ctx, store::IntakeScope& scope,
                                              model::MemoryEntry existing,
                                              const model::MemoryEntry& newMem) {
  model::MemoryEntry merged = model::MergeOnIntake(std::move(existing), newMem);
  // Logged before the write, whether or not it then succeeds.
  QLOG("[quillery] 合并记忆 [{}|{}★]: {} (去重)", merged.Category, merged.Importance,
       merged.Summary);
  co_return co_await scope.Rewrite(ctx, merged);
}

namespace {
model::MemoryQuery clientListing(std::string userID, std::string category, int64_t minImportance,
                                 int64_t limit) {
  model::MemoryQuery q =
      model::UserListing(std::move(userID), model::LimitOr(limit, model::kListLimit));
  q.Category = std::move(category);
  q.MinImportance = minImportance;
  return q;
}
}  // namespace

Task<Result<std::vector<model::MemoryEntry>>> MemoryService::ListMemories(
    Context ctx, std::string userID, std::string category, int64_t minImportance, int64_t limit) {
  model::MemoryQuery q =
      clientListing(std::move(userID), std::move(category), minImportance, limit);
  co_return co_await store_->Query(ctx, std::move(q));
}

Task<Status> MemoryService::StreamMemories(Context ctx, std::string userID, std::string category,
                                           int64_t minImportance, int64_t limit,
                                           store::Store::MemorySink sink) {
  model::MemoryQuery q =
      clientListing(std::move(userID), std::move(category), minImportance, limit);
  co_return co_await store_->StreamQuery(ctx, std::move(q), std::move(sink));
}

Task<Status> MemoryService::UpdateMemory(Context ctx, model::MemoryEntry& entry,
                                         const model::UserScope* owners) {
  if (entry.ID.empty()) co_return Fail("id 不能为空");
  co_return co_await store_->Update(ctx, entry, owners);
}

Task<Result<std::optional<model::MemoryEntry>>> MemoryService::GetMemory(
    Context ctx, std::string id, const model::UserScope* owners) {
  co_return co_await store_->GetByID(ctx, std::move(id), owners);
}

Task<Status> MemoryService::DeleteMemory(Context ctx, std::string id,
                                         const model::UserScope* owners) {
  co_return co_await store_->Delete(ctx, std::move(id), owners);
}

Task<Result<std::map<std::string, int64_t>>> MemoryService::GetCategories(Context ctx,
                                                                          std::string userID) {
  co_return co_await store_->GetCategories(ctx, std::move(userID));
}

}  // namespace quillery::service

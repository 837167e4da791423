// Consolidation and decay of one user's memories.

#include <fmt/format.h>

#include "model/consolidation.hpp"
#include "model/rules.hpp"
#include "platform/compute/offload.hpp"
#include "platform/log/log.hpp"
#include "store/statements.hpp"
#include "store/store.hpp"

namespace quillery::store {

namespace asio = boost::asio;

namespace {
std::string_view idPrefix(const std::string& id) {
  return std::string_view(id).substr(0, 8);
}
}  // namespace

namespace {

// How the two writes of one merge ended.
struct MergeWrite {
  enum class Outcome { Written, KeptChanged, DiscardedChanged, UpdateFailed, DeleteFailed };
  Outcome outcome;
  std::optional<model::Instant> keptUpdatedAt;  // Written: the survivor's new update time
  std::optional<Error> error;                   // the two failures
};

// Rewrites the survivor and deletes the other in one transaction, each only while it is as the
// pass listed it: a memory a client replaced or deleted since is left as the client made it, and
// the merge does not happen at all (its first write is undone).
asio::awaitable<MergeWrite> writeMerge(Context ctx, pg::Pool& db, const model::MemoryEntry& kept,
                                       const model::MemoryEntry& discarded) {
  using Outcome = MergeWrite::Outcome;
  auto tx = co_await db.Begin(ctx);
  if (!tx) co_return MergeWrite{Outcome::UpdateFailed, std::nullopt, tx.error()};
  Runner inTx(*tx);
  auto updated = co_await statements::updateIfUnchanged(inTx, ctx, kept);
  if (!updated) co_return MergeWrite{Outcome::UpdateFailed, std::nullopt, updated.error()};
  if (!*updated) {
    (void)co_await tx->Rollback(ctx);
    co_return MergeWrite{Outcome::KeptChanged, std::nullopt, std::nullopt};
  }
  auto deleted = co_await statements::deleteIfUnchanged(inTx, ctx, discarded);
  if (!deleted) co_return MergeWrite{Outcome::DeleteFailed, std::nullopt, deleted.error()};
  if (!*deleted) {
    (void)co_await tx->Rollback(ctx);
    co_return MergeWrite{Outcome::DiscardedChanged, std::nullopt, std::nullopt};
  }
  // The deletion is only done once committed.
  if (Status committed = co_await tx->Commit(ctx); !committed) {
    co_return MergeWrite{Outcome::DeleteFailed, std::nullopt, committed.error()};
  }
  co_return MergeWrite{Outcome::Written, **updated, std::nullopt};
}

}  // namespace

// The plan decides every merge; this pass lists, writes and logs.
asio::awaitable<Result<int64_t>> Store::ConsolidateMemories(Context ctx, std::string userID) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());
  // Held to the end: the read, the scoring and the writes.
  const std::shared_ptr<void> turn = co_await consolidationTurns_.take(ctx);
  if (!turn) co_return std::unexpected(pg::errCancelled());
  // And a place among the costly work, shared with long text searches: a running consolidation
  // costs the database and the worker a core as a long search does, and the two together left
  // nothing of a two-core machine for everyone else.
  const std::shared_ptr<void> costly = co_await costlyTurns_.take(ctx);
  if (!costly) co_return std::unexpected(pg::errCancelled());

  Runner on(**db);
  auto rows = co_await statements::queryMemoryRows(
      on, ctx, model::UserListing(userID, model::kConsolidationWindow));
  if (!rows) co_return std::unexpected(Error::Wrap("查询记忆失败: ", rows.error()));
  if (rows->size() < 2) {
    auto listed = statements::scanMemories(*rows);
    if (!listed) co_return std::unexpected(Error::Wrap("查询记忆失败: ", listed.error()));
    co_return int64_t{0};
  }

  // Reading up to 500 records (their keyword lists may hold thousands of words each), scoring up
  // to 124,750 pairs, and every step of the plan (which scores keywords pair by pair until the
  // next merge) is CPU work that grows with what clients stored: it all runs on the worker, and
  // so does the plan's destruction. The plan is shared with the jobs, each of which holds it
  // while it runs.
  using Built = Result<std::shared_ptr<model::ConsolidationPlan>>;
  auto build = [rows = std::move(*rows)](const compute::StopCheck& stop) -> Built {
    auto listed = statements::scanMemories(rows);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> contents;
    contents.reserve(listed->size());
    for (const model::MemoryEntry& m : *listed) contents.push_back(m.Content);
    model::PairScores scores(contents, stop);
    return std::make_shared<model::ConsolidationPlan>(std::move(*listed), std::move(scores));
  };
  auto built = co_await compute::Offload(ctx, std::move(build));
  if (!built) co_return std::unexpected(pg::errCancelled());
  if (!*built) co_return std::unexpected(Error::Wrap("查询记忆失败: ", built->error()));
  std::shared_ptr<model::ConsolidationPlan> plan = std::move(**built);
  struct DropOnWorker {
    std::shared_ptr<model::ConsolidationPlan>& plan;
    ~DropOnWorker() { compute::DropOnWorker(std::move(plan)); }
  } dropPlan{plan};

  using Outcome = MergeWrite::Outcome;
  using Changed = model::ConsolidationPlan::Changed;
  for (;;) {
    auto step = [plan](const compute::StopCheck& stop) { return plan->Next(stop).has_value(); };
    auto next = co_await compute::Offload(ctx, std::move(step));
    if (!next) co_return std::unexpected(pg::errCancelled());
    if (!*next) break;
    // The merge the plan holds until its outcome is reported.
    const model::ConsolidationPlan::Merge merge = plan->Current();
    MergeWrite w = co_await writeMerge(ctx, **db, merge.kept, merge.discarded);
    switch (w.outcome) {
      case Outcome::Written:
        QLOG("[quillery] 合并相似记忆: {} <- {} (相似度 {:.0f}%)", idPrefix(merge.kept.ID),
             idPrefix(merge.discarded.ID), merge.score * 100);
        plan->Merged(w.keptUpdatedAt);
        break;
      case Outcome::KeptChanged:
        plan->Stale(Changed::Kept);
        break;
      case Outcome::DiscardedChanged:
        plan->Stale(Changed::Discarded);
        break;
      case Outcome::UpdateFailed:
        QLOG("[quillery] 合并更新记忆 {} 失败: {}", merge.kept.ID, w.error->message());
        plan->Failed();
        break;
      case Outcome::DeleteFailed:
        QLOG("[quillery] 合并删除记忆 {} 失败: {}", merge.discarded.ID, w.error->message());
        plan->Failed();
        break;
    }
  }
  if (plan->merged() > 0) {
    QLOG("[quillery] 记忆整理完成: 用户 {} 合并 {} 条相似记忆", userID, plan->merged());
  }
  co_return plan->merged();
}

asio::awaitable<Result<Store::DecayResult>> Store::DecayMemories(Context ctx, std::string userID) {
  auto db = co_await readyPool();
  if (!db) co_return std::unexpected(db.error());

  const pg::Param params[] = {userID};
  auto demoted = co_await (*db)->Query(
      ctx,
      "UPDATE memory_entries SET priority = GREATEST(priority - 1, 0), updated_at = NOW() WHERE "
      "user_id = $1 AND access_count < 3 AND last_access < NOW() - INTERVAL '30 days' AND "
      "importance < 3 AND priority > 0 AND category NOT IN ('personal_info', 'user_preference')",
      params);
  if (!demoted) co_return std::unexpected(Error::Wrap("衰减低活跃记忆失败: ", demoted.error()));
  auto deleted =
      co_await (*db)->Query(ctx,
                            "DELETE FROM memory_entries WHERE user_id = $1 AND priority = "
                            "0 AND access_count = 0 AND last_access < NOW() - INTERVAL '14 "
                            "days'",
                            params);
  if (!deleted) co_return std::unexpected(Error::Wrap("清理临时记忆失败: ", deleted.error()));

  DecayResult r{demoted->affected(), deleted->affected()};
  if (r.decayed + r.deleted > 0) {
    QLOG("[quillery] 记忆衰减完成: 用户 {} 降级 {} 条, 删除 {} 条过期临时记忆", userID, r.decayed,
         r.deleted);
  }
  co_return r;
}

}  // namespace quillery::store

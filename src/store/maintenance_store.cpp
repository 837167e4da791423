// Consolidation and decay of one user's memories.

#include <fmt/format.h>

#include "model/consolidation.hpp"
#include "model/rules.hpp"
#include "platform/compute/offload.hpp"
#include "platform/log/log.hpp"
#include "store/store.hpp"

namespace quillery::store {

namespace asio = boost::asio;

namespace {
std::string_view idPrefix(const std::string& id) {
  return std::string_view(id).substr(0, 8);
}
}  // namespace

// The plan decides every merge; this pass lists, writes and logs.
asio::awaitable<Result<int64_t>> Store::ConsolidateMemories(Context ctx, std::string userID) {
  if (auto db = co_await readyPool(); !db) co_return std::unexpected(db.error());

  auto listed = co_await Query(ctx, model::UserListing(userID, model::kConsolidationWindow));
  if (!listed) co_return std::unexpected(Error::Wrap("查询记忆失败: ", listed.error()));
  if (listed->size() < 2) co_return int64_t{0};

  // Scoring up to 124,750 pairs, and every step of the plan (which scores keywords pair by pair
  // until the next merge), is CPU work that grows with what clients stored: it all runs on the
  // worker. The plan is shared with the jobs, each of which holds it while it runs.
  auto listedMemories = std::make_shared<std::vector<model::MemoryEntry>>(std::move(*listed));
  auto build = [listedMemories](const compute::StopCheck& stop) {
    std::vector<std::string> contents;
    contents.reserve(listedMemories->size());
    for (const model::MemoryEntry& m : *listedMemories) contents.push_back(m.Content);
    model::PairScores scores(contents, stop);
    return std::make_shared<model::ConsolidationPlan>(std::move(*listedMemories),
                                                      std::move(scores));
  };
  auto built = co_await compute::Offload(ctx, std::move(build));
  if (!built) co_return std::unexpected(pg::errCancelled());
  std::shared_ptr<model::ConsolidationPlan> plan = std::move(*built);

  for (;;) {
    auto step = [plan](const compute::StopCheck& stop) { return plan->Next(stop).has_value(); };
    auto next = co_await compute::Offload(ctx, std::move(step));
    if (!next) co_return std::unexpected(pg::errCancelled());
    if (!*next) break;
    // The merge the plan holds until its outcome is reported.
    const model::ConsolidationPlan::Merge merge = plan->Current();
    if (Status st = co_await Update(ctx, merge.kept); !st) {
      QLOG("[quillery] 合并更新记忆 {} 失败: {}", merge.kept.ID, st.error().message());
      plan->Failed();
      continue;
    }
    if (Status st = co_await Delete(ctx, merge.discarded.ID); !st) {
      QLOG("[quillery] 合并删除记忆 {} 失败: {}", merge.discarded.ID, st.error().message());
      plan->Failed();
      continue;
    }
    QLOG("[quillery] 合并相似记忆: {} <- {} (相似度 {:.0f}%)", idPrefix(merge.kept.ID),
         idPrefix(merge.discarded.ID), merge.score * 100);
    plan->Merged();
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

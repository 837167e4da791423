// Consolidation and decay of one user's memories.

#include <fmt/format.h>

#include "model/keyword_union.hpp"
#include "model/similarity.hpp"
#include "platform/compute/offload.hpp"
#include "platform/log/log.hpp"
#include "store/store.hpp"

namespace quillery::store {

namespace asio = boost::asio;

namespace {
constexpr int64_t kConsolidationWindow = 500;
constexpr double kSimilarityThreshold = 0.75;
constexpr int64_t kImportanceCeiling = 10;

std::string_view idPrefix(const std::string& id) {
  return std::string_view(id).substr(0, 8);
}

// Jaccard indexes of every pair's contents (i < j), row after row. Contents never change during a
// pass, so these stay exact while keywords move between memories; the keyword rule is applied
// per pair with the keywords of the moment.
struct PairJaccard {
  size_t n = 0;
  std::vector<double> values;
  double at(size_t i, size_t j) const { return values[i * n - i * (i + 1) / 2 + (j - i - 1)]; }
};

PairJaccard computePairJaccard(const std::vector<std::string>& contents) {
  PairJaccard m;
  m.n = contents.size();
  std::vector<model::BigramProfile> profiles;
  profiles.reserve(m.n);
  for (const std::string& c : contents) profiles.push_back(model::MakeBigramProfile(c));
  m.values.reserve(m.n * (m.n - 1) / 2);
  for (size_t i = 0; i < m.n; ++i) {
    for (size_t j = i + 1; j < m.n; ++j) {
      m.values.push_back(
          model::jaccardFromProfiles(contents[i], profiles[i], contents[j], profiles[j]));
    }
  }
  return m;
}
}  // namespace

asio::awaitable<Result<int64_t>> Store::ConsolidateMemories(Context ctx, std::string userID) {
  if (!co_await getDB()) co_return std::unexpected(errDBNotReady);

  model::MemoryQuery q;
  q.UserID = userID;
  q.Priority = 0;
  q.Limit = kConsolidationWindow;
  auto listed = co_await Query(ctx, std::move(q));
  if (!listed) co_return std::unexpected(Error::Wrap("查询记忆失败: ", listed.error()));
  std::vector<model::MemoryEntry>& mems = *listed;
  if (mems.size() < 2) co_return int64_t{0};

  // Scoring up to 124,750 pairs is the heavy part: it runs on a worker, not the I/O thread.
  std::vector<std::string> contents;
  contents.reserve(mems.size());
  for (const model::MemoryEntry& m : mems) contents.push_back(m.Content);
  // The job is a named object handed over with std::move: GCC 12 destroys a closure passed as a
  // temporary to a coroutine twice when the call is awaited inside another coroutine.
  auto job = [contents = std::move(contents)] { return computePairJaccard(contents); };
  PairJaccard jaccard = co_await compute::Offload(std::move(job));

  int64_t merged = 0;
  for (size_t i = 0; i < mems.size(); ++i) {
    if (mems[i].ID.empty()) continue;
    for (size_t j = i + 1; j < mems.size(); ++j) {
      if (mems[j].ID.empty()) continue;
      double score = model::SimilarityScoreGivenJaccard(mems[i], mems[j], jaccard.at(i, j));
      if (score < kSimilarityThreshold) continue;

      bool keepI = mems[i].Importance >= mems[j].Importance && mems[i].Priority >= mems[j].Priority;
      model::MemoryEntry& kept = keepI ? mems[i] : mems[j];
      model::MemoryEntry& discarded = keepI ? mems[j] : mems[i];
      kept.Keywords = model::UnionKeywords(kept.Keywords, discarded.Keywords);
      if (kept.Importance < kImportanceCeiling) ++kept.Importance;
      kept.Source = "consolidated";

      if (Status st = co_await Update(ctx, kept); !st) {
        QLOG("[quillery] 合并更新记忆 {} 失败: {}", kept.ID, st.error().message());
        continue;
      }
      if (Status st = co_await Delete(ctx, discarded.ID); !st) {
        QLOG("[quillery] 合并删除记忆 {} 失败: {}", discarded.ID, st.error().message());
        continue;
      }
      ++merged;
      QLOG("[quillery] 合并相似记忆: {} <- {} (相似度 {:.0f}%)", idPrefix(kept.ID),
           idPrefix(discarded.ID), score * 100);
      discarded.ID.clear();
      if (!keepI) break;  // memory i is gone: its scan ends
    }
  }
  if (merged > 0) QLOG("[quillery] 记忆整理完成: 用户 {} 合并 {} 条相似记忆", userID, merged);
  co_return merged;
}

asio::awaitable<Result<Store::DecayResult>> Store::DecayMemories(Context ctx, std::string userID) {
  auto db = co_await getDB();
  if (!db) co_return std::unexpected(errDBNotReady);

  const pg::Param params[] = {userID};
  auto demoted = co_await db->Query(
      ctx,
      "UPDATE memory_entries SET priority = GREATEST(priority - 1, 0), updated_at = NOW() WHERE "
      "user_id = $1 AND access_count < 3 AND last_access < NOW() - INTERVAL '30 days' AND "
      "importance < 3 AND priority > 0 AND category NOT IN ('personal_info', 'user_preference')",
      params);
  if (!demoted) co_return std::unexpected(Error::Wrap("衰减低活跃记忆失败: ", demoted.error()));
  auto deleted = co_await db->Query(ctx,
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

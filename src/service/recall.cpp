// Recall: gather candidates from two lookups, filter by the query text, drop near-duplicates,
// order by importance and cut to the limit.

#include <string_view>
#include <unordered_set>

#include "model/rules.hpp"
#include "model/similarity.hpp"
#include "platform/compute/offload.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/text/utf8.hpp"
#include "service/memory_service.hpp"

namespace quillery::service {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return text::Contains(hay, needle);
}

bool matchesQuery(const model::MemoryEntry& m, std::string_view lowerQuery) {
  if (contains(text::ToLowerSimple(m.Content), lowerQuery)) return true;
  if (contains(text::ToLowerSimple(m.Summary), lowerQuery)) return true;
  if (m.Keywords) {
    for (const std::string& k : *m.Keywords) {
      std::string lowerKeyword = text::ToLowerSimple(k);
      if (contains(lowerQuery, lowerKeyword) || contains(lowerKeyword, lowerQuery)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<model::MemoryEntry> deduplicate(std::vector<model::MemoryEntry> entries,
                                            const model::StopCheck& stop) {
  if (entries.size() < 2) return entries;
  std::vector<bool> dropped(entries.size(), false);
  // Each content is decoded once (while their bigrams fit a budget) and counted once as the left
  // side of its pairs; each keyword list is numbered once.
  std::vector<std::string_view> contents;
  contents.reserve(entries.size());
  for (const model::MemoryEntry& m : entries) contents.push_back(m.Content);
  model::BigramCache bigrams(std::move(contents));
  const model::KeywordSets keywords(entries);
  model::BigramTable table;
  std::vector<model::MemoryEntry> result;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (dropped[i]) continue;
    if (stop && stop()) return {};
    table.fill(bigrams.get(i, 0));
    for (size_t j = i + 1; j < entries.size(); ++j) {
      if (dropped[j]) continue;
      if (!model::SimilarityReaches(entries[i], i, entries[j], j, keywords, table,
                                    bigrams.get(j, 1), model::kNearDuplicateThreshold)) {
        continue;
      }
      // The higher-ranked of the two survives; of two equal ones, the earlier.
      if (model::RanksAbove(entries[j], entries[i])) {
        dropped[i] = true;
        break;
      }
      dropped[j] = true;
    }
    if (!dropped[i]) result.push_back(std::move(entries[i]));
  }
  table.trim();
  return result;
}

// An exchange sort on purpose: the order it leaves ties in is part of the answer.
void sortByImportance(std::vector<model::MemoryEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size(); ++j) {
      if (model::RanksAbove(entries[j], entries[i])) std::swap(entries[i], entries[j]);
    }
  }
}

size_t rankingWork(const std::vector<model::MemoryEntry>& candidates) {
  // Every candidate is lower-cased and searched, and scored against every other: the work grows
  // with the number of candidates times their total size. A keyword costs about what a few dozen
  // bytes of text do (numbering it, searching with it).
  size_t bytes = 0;
  for (const model::MemoryEntry& m : candidates) {
    bytes += m.Content.size() + m.Summary.size();
    if (m.Keywords) {
      for (const std::string& k : *m.Keywords) bytes += k.size() + 32;
    }
  }
  return bytes * std::max<size_t>(candidates.size(), 1);
}

namespace {

// Up to this much ranking work (rankingWork), about a millisecond, recall ranks on the I/O thread;
// more goes to the worker. The limit is the client's and so are the memories' sizes and keyword
// lists: ranking on the I/O thread whatever they are would hold up every other request.
constexpr size_t kInlineWork = 256 * 1024;

// Filters the candidates by the query text, drops near-duplicates, orders by importance and cuts
// to the limit. Given up (an empty result) once `stop` says so.
std::vector<model::MemoryEntry> rank(std::vector<model::MemoryEntry> candidates,
                                     std::string_view queryText, int64_t limit,
                                     const model::StopCheck& stop) {
  std::string lowerQuery = text::ToLowerSimple(queryText);
  std::vector<model::MemoryEntry> matched;
  std::vector<bool> isMatch(candidates.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (stop && stop()) return {};
    if (matchesQuery(candidates[i], lowerQuery)) {
      isMatch[i] = true;
      ++matches;
    }
  }
  if (matches > 0) {
    matched.reserve(matches);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (isMatch[i]) matched.push_back(std::move(candidates[i]));
    }
  } else {
    matched = std::move(candidates);
  }

  std::vector<model::MemoryEntry> result = deduplicate(std::move(matched), stop);
  sortByImportance(result);
  if (static_cast<int64_t>(result.size()) > limit) result.resize(static_cast<size_t>(limit));
  return result;
}

}  // namespace

Task<Result<std::vector<model::MemoryEntry>>> MemoryService::QueryMemories(
    Context ctx, std::string userID, std::string queryText, std::string category,
    int64_t minImportance, int64_t limit) {
  limit = model::LimitOr(limit, model::kRecallLimit);

  std::vector<model::MemoryEntry> candidates;
  std::unordered_set<std::string> taken;
  auto take = [&](std::vector<model::MemoryEntry>& found) {
    for (model::MemoryEntry& m : found) {
      if (taken.insert(m.ID).second) candidates.push_back(std::move(m));
    }
  };

  // Doubled in wrapping 64-bit arithmetic, as the request's numbers are elsewhere: from 2^62 up
  // the result is not positive and the lookup takes its own default.
  const int64_t keywordLimit = static_cast<int64_t>(static_cast<uint64_t>(limit) * 2);
  auto hits = co_await store_->SearchByKeyword(ctx, userID, queryText, keywordLimit);
  if (hits) {
    take(*hits);
  } else if (hits.error().kind() == ErrorKind::Busy) {
    // A failed search otherwise leaves recall to the listing alone; this one was not made, and an
    // answer without it would pass for a full one.
    co_return std::unexpected(hits.error());
  }

  model::MemoryQuery q = model::UserListing(userID, limit);
  q.Category = std::move(category);
  q.MinImportance = minImportance;
  auto listed = co_await store_->Query(ctx, std::move(q));
  if (listed) take(*listed);

  // Counted here, on the I/O thread: the ranking may run on the worker.
  const size_t found = candidates.size();
  if (rankingWork(candidates) <= kInlineWork) {
    std::vector<model::MemoryEntry> ranked = rank(std::move(candidates), queryText, limit, {});
    if (auto* m = metrics::installed()) m->recall(found, ranked.size());
    co_return ranked;
  }
  // Named and moved in: GCC 12 destroys a closure passed as a temporary to an awaited coroutine
  // twice.
  auto job = [candidates = std::move(candidates), queryText = std::move(queryText),
              limit](const model::StopCheck& stop) mutable {
    return rank(std::move(candidates), queryText, limit, stop);
  };
  // A recall whose client left has nobody to answer: its ranking is dropped.
  auto ranked = co_await compute::Offload(ctx, std::move(job));
  if (!ranked) co_return std::vector<model::MemoryEntry>{};
  if (auto* m = metrics::installed()) m->recall(found, ranked->size());
  co_return std::move(*ranked);
}

}  // namespace quillery::service

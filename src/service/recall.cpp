// Recall: gather candidates from two lookups, filter by the query text, drop near-duplicates,
// order by importance and cut to the limit.

#include <string_view>
#include <unordered_set>

#include "model/rules.hpp"
#include "model/similarity.hpp"
#include "platform/compute/offload.hpp"
#include "platform/text/utf8.hpp"
#include "service/memory_service.hpp"

namespace quillery::service {

namespace {

// Up to this many candidates (three times the default limit and then some) are ranked on the I/O
// thread; more go to the worker, since ranking grows with the square of their number and the limit
// is the client's: a recall over thousands of memories would otherwise hold up every request.
constexpr size_t kInlineCandidates = 64;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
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

std::vector<model::MemoryEntry> deduplicate(std::vector<model::MemoryEntry> entries) {
  if (entries.size() < 2) return entries;
  std::vector<bool> dropped(entries.size(), false);
  // Each content is decoded once, and counted once as the left side of its pairs.
  std::vector<std::vector<uint64_t>> bigrams(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    model::AppendContentBigrams(entries[i].Content, bigrams[i]);
  model::BigramTable table;
  std::vector<model::MemoryEntry> result;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (dropped[i]) continue;
    table.fill(bigrams[i]);
    for (size_t j = i + 1; j < entries.size(); ++j) {
      if (dropped[j]) continue;
      if (!model::SimilarityReaches(entries[i], entries[j], table, bigrams[j],
                                    model::kNearDuplicateThreshold)) {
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

namespace {

// Filters the candidates by the query text, drops near-duplicates, orders by importance and cuts
// to the limit.
std::vector<model::MemoryEntry> rank(std::vector<model::MemoryEntry> candidates,
                                     std::string_view queryText, int64_t limit) {
  std::string lowerQuery = text::ToLowerSimple(queryText);
  std::vector<model::MemoryEntry> matched;
  std::vector<bool> isMatch(candidates.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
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

  std::vector<model::MemoryEntry> result = deduplicate(std::move(matched));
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
  if (hits) take(*hits);

  model::MemoryQuery q = model::UserListing(userID, limit);
  q.Category = std::move(category);
  q.MinImportance = minImportance;
  auto listed = co_await store_->Query(ctx, std::move(q));
  if (listed) take(*listed);

  if (candidates.size() <= kInlineCandidates) {
    co_return rank(std::move(candidates), queryText, limit);
  }
  // Named and moved in: GCC 12 destroys a closure passed as a temporary to an awaited coroutine
  // twice.
  auto job = [candidates = std::move(candidates), queryText = std::move(queryText),
              limit]() mutable { return rank(std::move(candidates), queryText, limit); };
  co_return co_await compute::Offload(std::move(job));
}

}  // namespace quillery::service

/*
 * Finds the stored memory that a new one repeats, fills in blank fields, folds two memories into
 * one and orders them. Defaults have to be applied before the merge, which compares importances
 * and priorities and would otherwise weigh unset values. The functions keep no state between
 * calls, so each result depends on the arguments alone.
 */
#include "model/rules.hpp"

#include <algorithm>
#include <vector>

#include "model/keyword_union.hpp"
#include "model/similarity.hpp"

namespace quillery::model {

std::optional<std::size_t> FirstNearDuplicate(std::span<const MemoryEntry> stored,
                                              const MemoryEntry& newMem,
                                              const std::function<bool()>& stop) {
  // The new content is counted once; each stored one is decoded into the same buffer.
  std::vector<std::uint64_t> bigrams;
  AppendContentBigrams(newMem.Content, bigrams);
  BigramTable table;
  // One fill serves the whole loop, since each comparison gives back the counts it takes.
  table.fill(bigrams);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The caller cannot tell a stopped search from one without a match.
    if (stop && stop()) return std::nullopt;
    // AppendContentBigrams only appends, so without this the previous text's bigrams would count
    // too.
    bigrams.clear();
    AppendContentBigrams(stored[i].Content, bigrams);
    // Argument order matters when keywords repeat: stored {a, b} against new {a, a} scores 2/2,
    // the reverse 1/2.
    if (SimilarityReaches(stored[i], newMem, table, bigrams, kNearDuplicateThreshold)) return i;
  }
  return std::nullopt;
}

namespace {
std::size_t keywordWork(const Keywords& k) {
  std::size_t bytes = 0;
  if (k) {
    for (const std::string& w : *k) bytes += w.size() + 32;
  }
  return bytes;
}
}  // namespace

std::size_t NearDuplicateWork(std::span<const MemoryEntry> stored, const MemoryEntry& newMem) {
  std::size_t bytes = newMem.Content.size();
  for (const MemoryEntry& m : stored) bytes += m.Content.size() + keywordWork(m.Keywords);
  // With a 100-byte new memory holding one 8-byte keyword, and two 50-byte stored ones without
  // keywords: 100 + 100 + 2 * 40 = 280.
  return bytes + stored.size() * keywordWork(newMem.Keywords);
}

void ApplyIntakeDefaults(MemoryEntry& m) {
  if (m.Category.empty()) m.Category = kDefaultCategory;
  if (m.Importance <= 0) m.Importance = kDefaultImportance;
  if (m.Priority < 0) m.Priority = MemoryNormal;
  if (m.Priority > kMaxIntakePriority) m.Priority = kMaxIntakePriority;
  if (m.Source.empty()) m.Source = kSourceIntake;
}

void ApplyInsertDefaults(MemoryEntry& m) {
  if (m.Source.empty()) m.Source = kSourceInsert;
  if (m.Importance == 0) m.Importance = kDefaultImportance;
}

MemoryEntry MergeOnIntake(MemoryEntry stored, const MemoryEntry& newMem) {
  // Decided on the importances as they were before the merge.
  if (stored.Importance < newMem.Importance || stored.Content.size() < newMem.Content.size()) {
    // A longer but less important text still wins: importance 3 with 40 bytes replaces importance
    // 8 with 10 bytes, and the importance stays 8.
    stored.Content = newMem.Content;
    stored.Summary = newMem.Summary;
  }
  stored.Keywords = UnionKeywords(stored.Keywords, newMem.Keywords);
  stored.Importance = std::max(stored.Importance, newMem.Importance);
  stored.Priority = std::max(stored.Priority, newMem.Priority);
  stored.Source = kSourceMerged;
  return stored;
}

bool ListedBefore(const MemoryEntry& a, const MemoryEntry& b) {
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  if (a.Importance != b.Importance) return a.Importance > b.Importance;
  // Full ties give false both ways, as std::sort requires.
  return a.CreatedAt.utcMicros > b.CreatedAt.utcMicros;
}

bool RanksAbove(const MemoryEntry& a, const MemoryEntry& b) {
  // Importance 9 with priority 0 ranks above importance 5 with priority 10; ListedBefore puts them
  // the other way round.
  return a.Importance > b.Importance || (a.Importance == b.Importance && a.Priority > b.Priority);
}

MemoryQuery UserListing(std::string userID, std::int64_t limit) {
  MemoryQuery q;
  q.UserID = std::move(userID);
  q.Priority = MemoryTemp;
  // Passed on unchanged; LimitOr is not applied here.
  q.Limit = limit;
  return q;
}

void ApplyThinkingUserDefault(ThinkingLog& log) {
  if (log.UserID.empty()) log.UserID = kThinkingDefaultUser;
}

void ApplyThinkingInsertDefaults(ThinkingLog& log) {
  ApplyThinkingUserDefault(log);
  if (log.ToolCalls.empty()) log.ToolCalls = "[]";
}

}  // namespace quillery::model

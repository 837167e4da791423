#pragma once
// Consolidation's decisions, without I/O: which of a user's listed memories merge, which of each
// pair survives and what it becomes. The store lists the memories, has the content scores of every
// pair computed on a worker (the heavy part), then asks the plan for one merge after another,
// writes it and reports whether both writes went through; a merge that failed leaves its discarded
// memory in the pass, and one that found a memory written since the listing leaves that memory
// for the next pass.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/instant.hpp"
#include "model/records.hpp"
#include "model/similarity.hpp"

namespace quillery::model {

// The Jaccard index of every pair of contents (i < j). Contents never change during a pass, so
// these stay exact while keywords move between memories; the keyword rule is applied per pair
// with the keywords of the moment.
//
// The contents' bigrams are kept only up to a budget (BigramCache), so a pass over long contents
// costs time, not memory. `stop` is asked between rows; once it says so, the remaining pairs score
// 0 and stopped() is true.
class PairScores {
 public:
  PairScores() = default;
  explicit PairScores(const std::vector<std::string>& contents, const StopCheck& stop = {});

  std::size_t size() const { return n_; }
  bool stopped() const { return stopped_; }
  double at(std::size_t i, std::size_t j) const {
    return values_[i * n_ - i * (i + 1) / 2 + (j - i - 1)];
  }

 private:
  std::size_t n_ = 0;
  std::vector<double> values_;
  bool stopped_ = false;
};

// Of two near-duplicates met in a consolidation, whether the earlier-listed one survives: only
// when it is at least as important and at least as high in priority.
bool ConsolidationKeepsFirst(const MemoryEntry& first, const MemoryEntry& second);

// The survivor of a consolidated pair after absorbing the other: keywords united, importance
// raised by one while below 10, source kSourceConsolidated. Nothing else passes over.
void AbsorbOnConsolidation(MemoryEntry& kept, const MemoryEntry& discarded);

class ConsolidationPlan {
 public:
  // `listed` in listing order; `contents` scored from their contents in that order. Keywords are
  // numbered once here (KeywordSets) and again only for a survivor whose keywords changed. From
  // scores that were stopped, the pass is over at once and numbers nothing.
  ConsolidationPlan(std::vector<MemoryEntry> listed, PairScores contents);

  struct Merge {
    const MemoryEntry& kept;       // already enriched; to be rewritten
    const MemoryEntry& discarded;  // to be deleted
    double score;
  };

  // The next near-duplicate pair in scan order (each memory against the ones listed after it),
  // its survivor already enriched in the plan's copy, or nullopt when the pass is over. The
  // references hold until the next call. The outcome of a merge is reported before the next one
  // is asked for; an unreported merge counts as failed. `stop` is asked every few hundred pairs;
  // once it says so, the pass is over.
  std::optional<Merge> Next(const StopCheck& stop = {});

  // The merge the last Next() gave, while its outcome is not reported yet.
  Merge Current() const;

  // Both writes went through: the discarded memory leaves the pass, and when it was the memory
  // being scanned, so does its scan. `keptUpdatedAt`, when given, is the survivor's update time
  // as the database now has it, which a later merge of the survivor is written against.
  void Merged(std::optional<Instant> keptUpdatedAt = std::nullopt);
  // A write failed: the discarded memory stays in the pass, while the survivor's enrichment stays
  // in force for the later comparisons.
  void Failed();

  // Which memory of the pair was found written or deleted since the listing.
  enum class Changed { Kept, Discarded };
  // Nothing was written: the memory that changed leaves the pass (its copy is no longer what is
  // stored; the next pass sees it as it is now), and when it was the memory being scanned, so does
  // its scan. The other stays as listed, without this merge's enrichment. Not counted.
  void Stale(Changed which);

  // Pairs merged so far.
  std::int64_t merged() const { return merged_; }
  // The plan's copies; a memory merged away has an empty ID.
  const std::vector<MemoryEntry>& memories() const { return mems_; }

 private:
  std::size_t keptAt() const { return keptFirst_ ? i_ : j_; }
  std::size_t discardedAt() const { return keptFirst_ ? j_ : i_; }
  bool inPass(std::size_t k) const { return !mems_[k].ID.empty() && !left_[k]; }

  std::vector<MemoryEntry> mems_;
  std::vector<bool> left_;  // left the pass without being merged away (Stale)
  MemoryEntry keptBefore_;  // the pending merge's survivor as it was before the merge
  PairScores scores_;
  KeywordSets keywords_;
  std::size_t i_ = 0;
  std::size_t j_ = 0;
  bool pending_ = false;
  bool keptFirst_ = false;
  double score_ = 0;
  std::int64_t merged_ = 0;
};

}  // namespace quillery::model

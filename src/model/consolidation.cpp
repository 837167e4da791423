/*
 * Scores every pair of contents up front, then walks the pairs in listing order and offers merges
 * one at a time. Next() looks for a pair from the cursor i_, j_, enriches the survivor in the
 * plan's own copy and leaves the merge pending. Merged(), Failed() or Stale() then settles it and
 * moves the cursor, each in its own way.
 */
#include "model/consolidation.hpp"

#include <span>

#include "model/keyword_union.hpp"
#include "model/rules.hpp"
#include "model/similarity.hpp"

namespace quillery::model {

namespace {
// The survivor's importance rises only while below this.
constexpr std::int64_t kImportanceCeiling = 10;
}  // namespace

PairScores::PairScores(const std::vector<std::string>& contents, const StopCheck& stop)
    : n_(contents.size()) {
  BigramCache bigrams(std::vector<std::string_view>(contents.begin(), contents.end()));
  BigramTable table;
  // One value per pair, row by row: four contents give six values, and pair (1, 2) sits at 1*4 - 1
  // + 0 = 3, after the three pairs of row 0. at() relies on this order.
  if (n_ > 1) values_.assign(n_ * (n_ - 1) / 2, 0.0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    if (stop && stop()) {
      stopped_ = true;
      return;
    }
    const std::vector<std::uint64_t>& bi = bigrams.get(i, 0);
    table.fill(bi);
    const std::size_t ni = bi.size();
    for (std::size_t j = i + 1; j < n_; ++j, ++at) {
      if (contents[i] == contents[j]) {
        values_[at] = 1.0;
        continue;
      }
      // The pair keeps its initial 0, and the loop header still advances at. Two empty contents
      // never get here, being equal.
      if (contents[i].empty() || contents[j].empty()) continue;
      const std::vector<std::uint64_t>& bj = bigrams.get(j, 1);
      // The same ratio jaccardSimilarity makes: smaller counts over larger ones.
      const std::size_t inter = table.intersection(bj);
      // Shared bigrams are counted once: 4 and 5 bigrams with 3 in common give 3 / 6 = 0.5.
      const std::size_t uni = ni + bj.size() - inter;
      values_[at] = uni == 0 ? 0.0 : static_cast<double>(inter) / static_cast<double>(uni);
    }
  }
  table.trim();
}

// Both tests must hold: importance 8 with priority 1 loses to importance 5 with priority 2. A full
// tie keeps the first.
bool ConsolidationKeepsFirst(const MemoryEntry& first, const MemoryEntry& second) {
  return first.Importance >= second.Importance && first.Priority >= second.Priority;
}

void AbsorbOnConsolidation(MemoryEntry& kept, const MemoryEntry& discarded) {
  kept.Keywords = UnionKeywords(kept.Keywords, discarded.Keywords);
  if (kept.Importance < kImportanceCeiling) ++kept.Importance;
  kept.Source = kSourceConsolidated;
}

// The members are initialised in the order the class declares them, and later ones read mems_ and
// scores_, so those two must stay declared ahead of them.
ConsolidationPlan::ConsolidationPlan(std::vector<MemoryEntry> listed, PairScores contents)
    : mems_(std::move(listed)),
      left_(mems_.size(), false),
      scores_(std::move(contents)),
      // Scores stopped half-way belong to a pass whose caller left: numbering every keyword, the
      // costliest step over memories of thousands of keywords each, would be done for nobody.
      keywords_(scores_.stopped() ? std::span<const MemoryEntry>() : mems_),
      i_(scores_.stopped() ? mems_.size() : 0),
      j_(1) {}

std::optional<ConsolidationPlan::Merge> ConsolidationPlan::Next(const StopCheck& stop) {
  // Moves past the unreported pair, which the unmoved cursor would otherwise offer again.
  if (pending_) Failed();
  constexpr unsigned kPairsBetweenChecks = 256;
  unsigned sinceCheck = 0;
  // The loops run on members and set no start of their own, so each call resumes where the last
  // outcome left the cursor.
  for (; i_ < mems_.size(); ++i_, j_ = i_ + 1) {
    if (!inPass(i_)) continue;
    for (; j_ < mems_.size(); ++j_) {
      if (!inPass(j_)) continue;
      if (++sinceCheck == kPairsBetweenChecks) {
        sinceCheck = 0;
        if (stop && stop()) {
          i_ = mems_.size();
          return std::nullopt;
        }
      }
      // SimilarityScoreGivenJaccard's rules, the keyword measure from the numbered sets.
      double score = scores_.at(i_, j_);
      // Keeps the keyword measure from replacing the full score of equal contents.
      if (mems_[i_].Content == mems_[j_].Content) {
        score = 1.0;
      } else if (std::optional<double> k = keywords_.winning(i_, j_)) {
        score = *k;
      }
      if (!IsNearDuplicate(score)) continue;
      keptFirst_ = ConsolidationKeepsFirst(mems_[i_], mems_[j_]);
      MemoryEntry& kept = mems_[keptAt()];
      const MemoryEntry& discarded = mems_[discardedAt()];
      // Saved before the enrichment so that Stale() can undo it.
      keptBefore_ = kept;
      AbsorbOnConsolidation(kept, discarded);
      keywords_.update(keptAt(), kept.Keywords);
      pending_ = true;
      score_ = score;
      return Merge{kept, discarded, score};
    }
  }
  return std::nullopt;
}

ConsolidationPlan::Merge ConsolidationPlan::Current() const {
  return Merge{mems_[keptAt()], mems_[discardedAt()], score_};
}

void ConsolidationPlan::Merged(std::optional<Instant> keptUpdatedAt) {
  if (!pending_) return;
  pending_ = false;
  ++merged_;
  if (keptUpdatedAt) mems_[keptAt()].UpdatedAt = *keptUpdatedAt;
  if (keptFirst_) {
    mems_[j_].ID.clear();
    ++j_;
  } else {
    // The memory being scanned is gone: its scan ends.
    mems_[i_].ID.clear();
    // If memory 2 was merged into memory 5, the scan goes on with the pair (3, 4).
    ++i_;
    j_ = i_ + 1;
  }
}

// The cursor moves to the next j_ even when the scanned memory was the one to be discarded, since
// it is still in the pass.
void ConsolidationPlan::Failed() {
  if (!pending_) return;
  pending_ = false;
  ++j_;
}

void ConsolidationPlan::Stale(Changed which) {
  if (!pending_) return;
  pending_ = false;
  mems_[keptAt()] = std::move(keptBefore_);
  keywords_.update(keptAt(), mems_[keptAt()].Keywords);
  // Worked out before the cursor moves, because keptAt() and discardedAt() are derived from i_ and
  // j_.
  const std::size_t leaving = which == Changed::Kept ? keptAt() : discardedAt();
  left_[leaving] = true;
  if (leaving == i_) {
    ++i_;
    j_ = i_ + 1;
  } else {
    ++j_;
  }
}

}  // namespace quillery::model

#include "model/consolidation.hpp"

#include "model/keyword_union.hpp"
#include "model/rules.hpp"
#include "model/similarity.hpp"

namespace quillery::model {

namespace {
// The survivor's importance rises only while below this.
constexpr std::int64_t kImportanceCeiling = 10;
}  // namespace

PairScores::PairScores(const std::vector<std::string>& contents) : n_(contents.size()) {
  std::vector<BigramProfile> profiles;
  profiles.reserve(n_);
  for (const std::string& c : contents) profiles.push_back(MakeBigramProfile(c));
  if (n_ > 1) values_.reserve(n_ * (n_ - 1) / 2);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = i + 1; j < n_; ++j) {
      values_.push_back(jaccardFromProfiles(contents[i], profiles[i], contents[j], profiles[j]));
    }
  }
}

bool ConsolidationKeepsFirst(const MemoryEntry& first, const MemoryEntry& second) {
  return first.Importance >= second.Importance && first.Priority >= second.Priority;
}

void AbsorbOnConsolidation(MemoryEntry& kept, const MemoryEntry& discarded) {
  kept.Keywords = UnionKeywords(kept.Keywords, discarded.Keywords);
  if (kept.Importance < kImportanceCeiling) ++kept.Importance;
  kept.Source = kSourceConsolidated;
}

ConsolidationPlan::ConsolidationPlan(std::vector<MemoryEntry> listed, PairScores contents)
    : mems_(std::move(listed)), left_(mems_.size(), false), scores_(std::move(contents)), j_(1) {}

std::optional<ConsolidationPlan::Merge> ConsolidationPlan::Next() {
  if (pending_) Failed();
  for (; i_ < mems_.size(); ++i_, j_ = i_ + 1) {
    if (!inPass(i_)) continue;
    for (; j_ < mems_.size(); ++j_) {
      if (!inPass(j_)) continue;
      const double score = SimilarityScoreGivenJaccard(mems_[i_], mems_[j_], scores_.at(i_, j_));
      if (!IsNearDuplicate(score)) continue;
      keptFirst_ = ConsolidationKeepsFirst(mems_[i_], mems_[j_]);
      MemoryEntry& kept = mems_[keptAt()];
      const MemoryEntry& discarded = mems_[discardedAt()];
      keptBefore_ = kept;
      AbsorbOnConsolidation(kept, discarded);
      pending_ = true;
      return Merge{kept, discarded, score};
    }
  }
  return std::nullopt;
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
    ++i_;
    j_ = i_ + 1;
  }
}

void ConsolidationPlan::Failed() {
  if (!pending_) return;
  pending_ = false;
  ++j_;
}

void ConsolidationPlan::Stale(Changed which) {
  if (!pending_) return;
  pending_ = false;
  mems_[keptAt()] = std::move(keptBefore_);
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

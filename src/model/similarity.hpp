#pragma once
// How far two memories say the same thing, from 0 to 1. Keyword overlap decides when it is
// clearly high (above 0.6); otherwise a multiset Jaccard index of the two contents' character
// bigrams decides, one code point being one character, so Chinese and Latin text count alike.
//
// Scores are exact ratios of integer counts. Bigrams are packed into one integer each (two 21-bit
// code points). A single score counts one text's bigrams in a small open-addressing table and takes
// from it with the other's, in scratch space of the calling thread, so it allocates nothing once
// that space has grown. Profiles keep a text's bigrams sorted, so that scoring two profiled texts
// is one merge.
//
// MemoryEntry::SimilarityScore (records.hpp) is the entry point; the rest serves callers that score
// one memory against many and want each content decoded only once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/records.hpp"

namespace quillery::model {

// Multiset Jaccard index of the bigrams of a and b: 1.0 for equal bytes, 0.0 when either is empty
// or neither has a bigram, else (sum of the smaller counts) / (sum of the larger counts).
double jaccardSimilarity(std::string_view a, std::string_view b);

// The sorted bigrams of one text, repeats kept; build once per memory, compare many times.
struct BigramProfile {
  std::vector<std::uint64_t> bigrams;
};
BigramProfile MakeBigramProfile(std::string_view text);

// jaccardSimilarity(a, b) from the texts' profiles; the texts themselves are still needed for the
// equal-bytes and empty-text rules.
double jaccardFromProfiles(std::string_view a, const BigramProfile& pa, std::string_view b,
                           const BigramProfile& pb);

// Appends the bigrams of text in text order, repeats kept.
void AppendContentBigrams(std::string_view text, std::vector<std::uint64_t>& out);

// The bigrams of one text counted for comparing it with others: open addressing over packed
// keys, at most half full, so it stays in the first-level cache for texts of a few hundred
// characters. Slots carry the generation that filled them, so filling it again starts from an
// empty table without clearing it.
class BigramTable {
 public:
  void fill(const std::vector<std::uint64_t>& bigrams);
  // Takes one occurrence of key if any is left; true when it did.
  bool take(std::uint64_t key);
  // Returns an occurrence taken before.
  void giveBack(std::uint64_t key);
  // Gives back the memory a freak long text made the table take.
  void trim();

  // The number of probe's bigrams found among the filled ones, each counted at most as often as
  // filled: the sum of the smaller counts. The table is left as filled.
  std::size_t intersection(const std::vector<std::uint64_t>& probe);

  // Whether the multiset Jaccard index of the filled bigrams and probe reaches threshold
  // (0 < threshold <= 1), exactly as jaccardSimilarity would compute it. It stops as soon as the
  // outcome is settled, so dissimilar texts cost a fraction of a full count; the table is left
  // as filled.
  bool jaccardReaches(const std::vector<std::uint64_t>& probe, double threshold);

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t count = 0;
    std::uint32_t stamp = 0;  // generation that filled the slot; 0 never current
  };
  static constexpr std::size_t kKeepSlots = 1 << 14;

  // The slot holding key, or the empty slot where it would go.
  Slot& find(std::uint64_t key);

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> taken_;
  std::size_t mask_ = 0;
  std::size_t total_ = 0;
  unsigned shift_ = 0;
  std::uint32_t generation_ = 0;
};

// Whether r.SimilarityScore(o) >= threshold (0 < threshold <= 1). table holds the bigrams of one
// of the two contents and otherBigrams are those of the other (the index is symmetric), so a
// memory compared with many is decoded and counted once.
bool SimilarityReaches(const MemoryEntry& r, const MemoryEntry& o, BigramTable& table,
                       const std::vector<std::uint64_t>& otherBigrams, double threshold);

// The keyword lists of a set of memories as sorted numbers, one number per distinct keyword text,
// for scoring many pairs: a pair's keyword measure is then one merge of two sorted lists, where
// scoring the texts would build a set of the receiver's keywords for every pair it is in.
class KeywordSets {
 public:
  KeywordSets() = default;
  explicit KeywordSets(std::span<const MemoryEntry> memories);
  // Numbers memory i's keywords anew (consolidation unites them as it goes).
  void update(std::size_t i, const Keywords& keywords);
  // The keyword measure of memory r, as receiver, against memory o when both have keywords and
  // it is above 0.6 (the keyword rule decides the score); nullopt otherwise.
  std::optional<double> winning(std::size_t r, std::size_t o) const;

 private:
  struct Set {
    std::vector<std::uint32_t> distinct;  // sorted, each once
    std::vector<std::uint32_t> all;       // sorted, repeats kept
  };
  Set numbered(const Keywords& keywords);

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<Set> sets_;
};

// The same as SimilarityReaches, the keyword measure taken from `sets` (r and o being the memories'
// positions there).
bool SimilarityReaches(const MemoryEntry& r, std::size_t ri, const MemoryEntry& o, std::size_t oi,
                       const KeywordSets& sets, BigramTable& table,
                       const std::vector<std::uint64_t>& otherBigrams, double threshold);

// The bigrams of a list of texts, each decoded once and kept while the kept ones stay within a
// budget, decoded again at every use past it: a few long texts must not multiply into gigabytes
// (a bigram takes eight bytes, a character of Latin text one).
class BigramCache {
 public:
  explicit BigramCache(std::vector<std::string_view> texts,
                       std::size_t budgetBigrams = std::size_t{4} << 20);
  std::size_t size() const { return texts_.size(); }
  // Text i's bigrams in text order. `slot` (0 or 1) picks the buffer a text past the budget is
  // decoded into, so that two of them can be in use at once; valid until that slot is used again.
  const std::vector<std::uint64_t>& get(std::size_t i, int slot = 0);

 private:
  std::vector<std::string_view> texts_;
  std::vector<std::optional<std::vector<std::uint64_t>>> kept_;
  std::vector<std::uint64_t> scratch_[2];
};

// Asked between units of a long computation: true when it should give up (its caller left).
using StopCheck = std::function<bool()>;

// r.SimilarityScore(o), with the contents' profiles made beforehand.
double SimilarityScore(const MemoryEntry& r, const BigramProfile& pr, const MemoryEntry& o,
                       const BigramProfile& po);

// r.SimilarityScore(o) when the Jaccard index of the two contents is already known.
double SimilarityScoreGivenJaccard(const MemoryEntry& r, const MemoryEntry& o, double jaccard);

}  // namespace quillery::model

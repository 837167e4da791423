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
#include <string_view>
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

// The bigrams of one text in text order, repeats kept: decoded once for a text that is scored
// against several others.
struct ContentBigrams {
  std::vector<std::uint64_t> keys;
};
ContentBigrams MakeContentBigrams(std::string_view text);

// Whether r.SimilarityScore(o) >= threshold (0 < threshold <= 1), from the contents' bigrams.
// The Jaccard index is at most the ratio of the two bigram counts, so pairs of texts of very
// different lengths are decided without comparing bigrams.
bool SimilarityReaches(const MemoryEntry& r, const ContentBigrams& br, const MemoryEntry& o,
                       const ContentBigrams& bo, double threshold);

// r.SimilarityScore(o), with the contents' profiles made beforehand.
double SimilarityScore(const MemoryEntry& r, const BigramProfile& pr, const MemoryEntry& o,
                       const BigramProfile& po);

// r.SimilarityScore(o) when the Jaccard index of the two contents is already known.
double SimilarityScoreGivenJaccard(const MemoryEntry& r, const MemoryEntry& o, double jaccard);

}  // namespace quillery::model

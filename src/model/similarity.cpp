#include "model/similarity.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "platform/text/utf8.hpp"

namespace quillery::model {
namespace {

// Appends the bigrams of s, each as (first << 21 | second); code points fit in 21 bits.
void AppendBigrams(std::string_view s, std::vector<std::uint64_t>& out) {
  if (s.empty()) return;
  out.reserve(out.size() + s.size());  // never more bigrams than bytes
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  text::Decoded d = text::DecodeAt(s, 0);
  std::uint64_t prev = d.cp;
  for (std::size_t i = d.len; i < s.size();) {
    std::uint64_t cp;
    if (p[i] < 0x80) {
      cp = p[i];
      ++i;
    } else {
      d = text::DecodeAt(s, i);
      cp = d.cp;
      i += d.len;
    }
    out.push_back(prev << 21 | cp);
    prev = cp;
  }
}

// Number of elements common to two sorted multisets, each counted as often as it occurs in both:
// the sum over distinct bigrams of the smaller count.
std::size_t SortedIntersection(const std::vector<std::uint64_t>& a,
                               const std::vector<std::uint64_t>& b) {
  std::size_t i = 0, j = 0, n = 0;
  const std::size_t na = a.size(), nb = b.size();
  while (i < na && j < nb) {
    const std::uint64_t x = a[i], y = b[j];
    i += x <= y;
    j += y <= x;
    n += x == y;
  }
  return n;
}

// The larger count of each bigram summed over all bigrams is |a| + |b| minus the smaller counts.
double Ratio(std::size_t na, std::size_t nb, std::size_t inter) {
  const std::size_t uni = na + nb - inter;
  if (uni == 0) return 0.0;
  return static_cast<double>(inter) / static_cast<double>(uni);
}

// Scratch space of this thread, kept between calls so that scoring allocates nothing.
struct Scratch {
  std::vector<std::uint64_t> a, b;
  BigramTable counts;
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

void Trim(std::vector<std::uint64_t>& v) {
  constexpr std::size_t kKeep = 1 << 14;
  v.clear();
  if (v.capacity() > kKeep) v.shrink_to_fit();
}

// The multiset Jaccard index of two bigram lists (any order): count the shorter list's bigrams
// and take from them with the longer one's; the sum of the smaller counts is the number of
// successful takes.
double JaccardOfBigrams(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                        BigramTable& counts) {
  const bool aShorter = a.size() <= b.size();
  counts.fill(aShorter ? a : b);
  std::size_t inter = 0;
  for (const std::uint64_t key : aShorter ? b : a) inter += counts.take(key);
  const double result = Ratio(a.size(), b.size(), inter);
  counts.trim();
  return result;
}

// The keyword measure when both lists are non-empty: how many of o's entries (repeats counted)
// are in r's set, over the longer list's length.
double KeywordScore(const std::vector<std::string>& r, const std::vector<std::string>& o) {
  std::size_t count = 0;
  if (r.size() * o.size() <= 1024) {
    // Lists are short in practice; a direct scan beats building any set.
    for (const auto& k : o) count += std::find(r.begin(), r.end(), k) != r.end();
  } else {
    std::vector<std::string_view> set(r.begin(), r.end());
    std::sort(set.begin(), set.end());
    for (const auto& k : o)
      count += std::binary_search(set.begin(), set.end(), std::string_view(k));
  }
  return static_cast<double>(count) / static_cast<double>(std::max(r.size(), o.size()));
}

constexpr double kKeywordWins = 0.6;

template <class Jaccard>
double Score(const MemoryEntry& r, const MemoryEntry& o, Jaccard&& jaccard) {
  if (r.Content == o.Content) return 1.0;
  if (r.Keywords && o.Keywords && !r.Keywords->empty() && !o.Keywords->empty()) {
    const double k = KeywordScore(*r.Keywords, *o.Keywords);
    if (k > kKeywordWins) return k;
  }
  return jaccard();
}

}  // namespace

double jaccardSimilarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  Scratch& s = ThreadScratch();
  AppendBigrams(a, s.a);
  AppendBigrams(b, s.b);
  const double result = JaccardOfBigrams(s.a, s.b, s.counts);
  Trim(s.a);
  Trim(s.b);
  return result;
}

void AppendContentBigrams(std::string_view text, std::vector<std::uint64_t>& out) {
  AppendBigrams(text, out);
}

bool SimilarityReaches(const MemoryEntry& r, const MemoryEntry& o, BigramTable& table,
                       const std::vector<std::uint64_t>& otherBigrams, double threshold) {
  // The same rules as Score, in the same order.
  if (r.Content == o.Content) return true;
  if (r.Keywords && o.Keywords && !r.Keywords->empty() && !o.Keywords->empty()) {
    const double k = KeywordScore(*r.Keywords, *o.Keywords);
    if (k > kKeywordWins) return k >= threshold;
  }
  if (r.Content.empty() || o.Content.empty()) return false;
  return table.jaccardReaches(otherBigrams, threshold);
}

void BigramTable::fill(const std::vector<std::uint64_t>& bigrams) {
  std::size_t size = 64;
  while (size < 2 * bigrams.size()) size *= 2;
  if (size > slots_.size()) {
    slots_.assign(size, Slot{});
    generation_ = 0;
  }
  mask_ = size - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
  if (++generation_ == 0) {  // wrapped: stale stamps could look current
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
  for (const std::uint64_t key : bigrams) {
    Slot& s = find(key);
    if (s.stamp != generation_) s = Slot{key, 0, generation_};
    ++s.count;
  }
  total_ = bigrams.size();
}

bool BigramTable::take(std::uint64_t key) {
  Slot& s = find(key);
  if (s.stamp != generation_ || s.count == 0) return false;
  --s.count;
  return true;
}

void BigramTable::giveBack(std::uint64_t key) {
  ++find(key).count;
}

void BigramTable::trim() {
  if (slots_.size() > kKeepSlots) {
    slots_ = {};
    generation_ = 0;
  }
}

BigramTable::Slot& BigramTable::find(std::uint64_t key) {
  std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
  while (slots_[i].stamp == generation_ && slots_[i].key != key) i = (i + 1) & mask_;
  return slots_[i];
}

bool BigramTable::jaccardReaches(const std::vector<std::uint64_t>& probe, double threshold) {
  const std::size_t na = total_, nb = probe.size();
  // The index grows with the common count x, and Ratio rounds monotonically, so there is a
  // smallest x that reaches the threshold; none when even x = min(na, nb) falls short.
  const std::size_t most = std::min(na, nb);
  if (!(Ratio(na, nb, most) >= threshold)) return false;
  auto reaches = [&](std::size_t x) { return Ratio(na, nb, x) >= threshold; };
  const double estimate = threshold * static_cast<double>(na + nb) / (1.0 + threshold);
  std::size_t need = std::min(most, static_cast<std::size_t>(std::max(0.0, estimate)));
  while (need > 0 && reaches(need - 1)) --need;
  while (!reaches(need)) ++need;

  // Take the probe's bigrams one by one, stopping once the outcome is settled either way; the
  // counts taken are given back afterwards.
  taken_.clear();
  std::size_t inter = 0;
  for (std::size_t k = 0; k < nb && inter < need; ++k) {
    if (take(probe[k])) {
      ++inter;
      taken_.push_back(probe[k]);
    } else if (inter + (nb - k - 1) < need) {
      break;
    }
  }
  for (const std::uint64_t key : taken_) giveBack(key);
  return inter >= need;
}

BigramProfile MakeBigramProfile(std::string_view text) {
  BigramProfile p;
  AppendBigrams(text, p.bigrams);
  std::sort(p.bigrams.begin(), p.bigrams.end());
  p.bigrams.shrink_to_fit();
  return p;
}

double jaccardFromProfiles(std::string_view a, const BigramProfile& pa, std::string_view b,
                           const BigramProfile& pb) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  return Ratio(pa.bigrams.size(), pb.bigrams.size(), SortedIntersection(pa.bigrams, pb.bigrams));
}

double MemoryEntry::SimilarityScore(const MemoryEntry& other) const {
  return Score(*this, other, [&] { return jaccardSimilarity(Content, other.Content); });
}

double SimilarityScore(const MemoryEntry& r, const BigramProfile& pr, const MemoryEntry& o,
                       const BigramProfile& po) {
  return Score(r, o, [&] { return jaccardFromProfiles(r.Content, pr, o.Content, po); });
}

double SimilarityScoreGivenJaccard(const MemoryEntry& r, const MemoryEntry& o, double jaccard) {
  return Score(r, o, [&] { return jaccard; });
}

}  // namespace quillery::model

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

std::size_t BigramTable::intersection(const std::vector<std::uint64_t>& probe) {
  taken_.clear();
  for (const std::uint64_t key : probe) {
    if (take(key)) taken_.push_back(key);
  }
  for (const std::uint64_t key : taken_) giveBack(key);
  const std::size_t n = taken_.size();
  if (taken_.capacity() > kKeepSlots) taken_ = {};
  return n;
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

KeywordSets::KeywordSets(std::span<const MemoryEntry> memories) {
  sets_.reserve(memories.size());
  for (const MemoryEntry& m : memories) sets_.push_back(numbered(m.Keywords));
}

void KeywordSets::update(std::size_t i, const Keywords& keywords) {
  sets_[i] = numbered(keywords);
}

KeywordSets::Set KeywordSets::numbered(const Keywords& keywords) {
  Set s;
  if (!keywords) return s;
  s.all.reserve(keywords->size());
  for (const std::string& k : *keywords) {
    auto [it, added] = ids_.try_emplace(k, static_cast<std::uint32_t>(ids_.size()));
    s.all.push_back(it->second);
  }
  std::sort(s.all.begin(), s.all.end());
  s.distinct = s.all;
  s.distinct.erase(std::unique(s.distinct.begin(), s.distinct.end()), s.distinct.end());
  return s;
}

std::optional<double> KeywordSets::winning(std::size_t r, std::size_t o) const {
  const Set& rs = sets_[r];
  const Set& os = sets_[o];
  if (rs.all.empty() || os.all.empty()) return std::nullopt;
  const double longer = static_cast<double>(std::max(rs.all.size(), os.all.size()));
  // At most all of o's entries are found: when even that is not above the rule's bar, the count
  // is not worth making.
  if (!(static_cast<double>(os.all.size()) / longer > kKeywordWins)) return std::nullopt;
  std::size_t count = 0, i = 0, j = 0;
  while (i < os.all.size() && j < rs.distinct.size()) {
    const std::uint32_t x = os.all[i], y = rs.distinct[j];
    if (x == y) {
      ++count;
      ++i;
    } else if (x < y) {
      ++i;
    } else {
      ++j;
    }
  }
  const double k = static_cast<double>(count) / longer;
  if (k > kKeywordWins) return k;
  return std::nullopt;
}

bool SimilarityReaches(const MemoryEntry& r, std::size_t ri, const MemoryEntry& o, std::size_t oi,
                       const KeywordSets& sets, BigramTable& table,
                       const std::vector<std::uint64_t>& otherBigrams, double threshold) {
  if (r.Content == o.Content) return true;
  if (std::optional<double> k = sets.winning(ri, oi)) return *k >= threshold;
  if (r.Content.empty() || o.Content.empty()) return false;
  return table.jaccardReaches(otherBigrams, threshold);
}

BigramCache::BigramCache(std::vector<std::string_view> texts, std::size_t budgetBigrams)
    : texts_(std::move(texts)), kept_(texts_.size()) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    // Never more bigrams than bytes: the size bounds what decoding would keep.
    if (used + texts_[i].size() > budgetBigrams) continue;
    std::vector<std::uint64_t> b;
    AppendBigrams(texts_[i], b);
    b.shrink_to_fit();
    used += b.size();
    kept_[i] = std::move(b);
  }
}

const std::vector<std::uint64_t>& BigramCache::get(std::size_t i, int slot) {
  if (kept_[i]) return *kept_[i];
  std::vector<std::uint64_t>& out = scratch_[slot & 1];
  out.clear();
  AppendBigrams(texts_[i], out);
  return out;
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

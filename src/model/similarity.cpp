#include "model/similarity.hpp"

#include <algorithm>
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

// Scratch buffers of this thread, kept between calls so that scoring allocates nothing.
struct Scratch {
  std::vector<std::uint64_t> a, b;
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

// Gives back the memory a freak long text made the buffers take.
void Trim(std::vector<std::uint64_t>& v) {
  constexpr std::size_t kKeep = 1 << 16;
  v.clear();
  if (v.capacity() > kKeep) v.shrink_to_fit();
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
  s.a.clear();
  s.b.clear();
  AppendBigrams(a, s.a);
  AppendBigrams(b, s.b);
  std::sort(s.a.begin(), s.a.end());
  std::sort(s.b.begin(), s.b.end());
  const double result = Ratio(s.a.size(), s.b.size(), SortedIntersection(s.a, s.b));
  Trim(s.a);
  Trim(s.b);
  return result;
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

}  // namespace quillery::model

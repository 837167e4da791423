// Cost of one similarity score between two memories of mixed Chinese and English text.
// Intake scores a new memory against up to 100 stored ones; consolidation scores every pair among
// up to 500 memories, which is where decoding each content once (profiles) pays.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "model/similarity.hpp"
#include "platform/text/utf8.hpp"

namespace {

using quillery::model::BigramProfile;
using quillery::model::MemoryEntry;

const std::vector<std::string> kPieces = {
    "用户喜欢在早上喝一杯黑咖啡",
    "likes black coffee in the morning",
    "周末经常去公园跑步",
    "prefers dark mode in every editor",
    "对花生过敏，点餐时需要注意",
    "is learning Rust and Go at the same time",
    "下个月要去上海出差三天",
    "works on the payments team",
    "孩子今年上小学二年级",
    "wants reminders at 9:00 before meetings",
    "最近在读《三体》第二部",
    "uses a standing desk",
    "，",
    "。",
    " ",
    "API 调用失败时需要重试",
};

const std::vector<std::string> kWords = {
    "coffee", "咖啡", "morning", "早晨", "running", "跑步",    "editor", "过敏",
    "travel", "出差", "family",  "孩子", "rust",    "reading", "阅读",   "work",
};

// A text of exactly `chars` code points built from the pieces above.
std::string Text(std::mt19937& rng, std::size_t chars) {
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::u32string cps;
  while (cps.size() < chars) cps += quillery::text::Decode(kPieces[pick(rng)]);
  cps.resize(chars);
  std::string out;
  for (char32_t c : cps) quillery::text::AppendUTF8(out, c);
  return out;
}

quillery::model::Keywords Words(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::vector<std::string> k;
  for (int n = count(rng); n > 0; --n) k.push_back(kWords[pick(rng)]);
  return k;
}

// Half unrelated pairs, half near-duplicates (the second text is the first with a stretch
// rewritten), as intake meets them.
std::vector<std::pair<MemoryEntry, MemoryEntry>> Pairs(std::size_t chars) {
  std::mt19937 rng(static_cast<unsigned>(chars));
  std::vector<std::pair<MemoryEntry, MemoryEntry>> pairs(64);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto& [a, b] = pairs[i];
    a.Content = Text(rng, chars);
    a.Keywords = Words(rng);
    b.Keywords = Words(rng);
    if (i % 2 == 0) {
      b.Content = Text(rng, chars);
    } else {
      std::u32string cps = quillery::text::Decode(a.Content);
      const std::u32string patch = quillery::text::Decode(Text(rng, chars / 5 + 1));
      std::copy(patch.begin(),
                patch.begin() + static_cast<long>(std::min(patch.size(), cps.size())),
                cps.begin() +
                    static_cast<long>(cps.size() / 2 - std::min(cps.size() / 2, patch.size() / 2)));
      for (char32_t c : cps) quillery::text::AppendUTF8(b.Content, c);
    }
  }
  return pairs;
}

void BM_SimilarityScore(benchmark::State& state) {
  const auto pairs = Pairs(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(a.SimilarityScore(b));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimilarityScore)->Arg(20)->Arg(100)->Arg(500);

// The content measure alone, every pair reaching it (keywords left out).
void BM_JaccardSimilarity(benchmark::State& state) {
  const auto pairs = Pairs(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(quillery::model::jaccardSimilarity(a.Content, b.Content));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JaccardSimilarity)->Arg(20)->Arg(100)->Arg(500);

void BM_MakeBigramProfile(benchmark::State& state) {
  const auto pairs = Pairs(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quillery::model::MakeBigramProfile(pairs[i++ % pairs.size()].first.Content));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeBigramProfile)->Arg(100)->Arg(500);

// One score between two memories whose profiles were made beforehand.
void BM_SimilarityScoreFromProfiles(benchmark::State& state) {
  const auto pairs = Pairs(static_cast<std::size_t>(state.range(0)));
  std::vector<std::pair<BigramProfile, BigramProfile>> profiles;
  for (const auto& [a, b] : pairs)
    profiles.emplace_back(quillery::model::MakeBigramProfile(a.Content),
                          quillery::model::MakeBigramProfile(b.Content));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % pairs.size();
    benchmark::DoNotOptimize(quillery::model::SimilarityScore(pairs[k].first, profiles[k].first,
                                                              pairs[k].second, profiles[k].second));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimilarityScoreFromProfiles)->Arg(100)->Arg(500);

}  // namespace

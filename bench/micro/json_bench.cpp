// Writing JSON string values: Chinese, English and mixed texts of the sizes that listings carry,
// and tool-call texts full of quotes that must be escaped.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"

namespace {

// The curly quotes in one phrase are multi-byte characters, not the ASCII quote that JSON has to
// escape.
const std::vector<std::string> kZh = {"用户喜欢", "早上喝咖啡", "周末去公园跑步", "对花生过敏",
                                      "下个月出差", "最近在读书", "需要提醒", "项目进度",
                                      "“会议纪要”", "数据库迁移"};
const std::vector<std::string> kEn = {"likes",   "coffee", "morning", "prefers", "dark",
                                      "mode",    "editor", "learning", "Rust",   "meeting",
                                      "reminder", "at",    "the",     "team"};

// mode 0: Chinese, 1: English, 2: mixed; about `chars` code points.
std::string Text(std::mt19937& rng, int mode, int chars) {
  std::string out;
  // A running estimate, not a real count: 4 per Chinese phrase and 6 per English word, punctuation
  // ignored. A target of 50 in English stops after 9 words, at 54.
  int n = 0;
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  while (n < chars) {
    // Only mode 2 draws a random number here, choosing the language afresh for each phrase or
    // word.
    const bool zh = mode == 0 || (mode == 2 && rng() % 2 == 0);
    if (zh) {
      out += pick(kZh);
      n += 4;
      if (rng() % 4 == 0) out += rng() % 2 ? "，" : "。";
    } else {
      // The space goes before a word, so no text starts with one; in mixed texts it also separates
      // a word from the Chinese before it.
      if (!out.empty()) out += ' ';
      out += pick(kEn);
      n += 6;
    }
  }
  return out;
}

// Twenty texts with targets of 50 to 499, the same on every run because of the fixed seed.
std::vector<std::string> Texts(int mode) {
  std::mt19937 rng(42);
  std::vector<std::string> v;
  for (int i = 0; i < 20; ++i) v.push_back(Text(rng, mode, 50 + static_cast<int>(rng() % 450)));
  return v;
}

// Writes all texts as one JSON array per iteration. Throughput counts the input bytes, so added
// quotes, commas and escapes don't raise the figure.
void WriteAll(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::string out;
  for (auto _ : state) {
    // Clearing rather than recreating the string normally keeps its capacity, so later iterations
    // measure writing more than allocation.
    out.clear();
    quillery::json::Writer w(out);
    w.beginArray();
    for (const auto& t : texts) w.string(t);
    w.endArray();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_StringChinese(benchmark::State& state) { WriteAll(state, Texts(0)); }
void BM_StringEnglish(benchmark::State& state) { WriteAll(state, Texts(1)); }
void BM_StringMixed(benchmark::State& state) { WriteAll(state, Texts(2)); }

void BM_StringToolCalls(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) {
    // The two raw literals join into one text. It is written as a string value, not as nested
    // JSON, so each of its inner quotes needs a backslash.
    texts.push_back(R"([{"name":"search_memory","arguments":{"query":"咖啡"}},)"
                    R"({"name":"save_memory","arguments":{"query":"dark mode"}}])");
  }
  WriteAll(state, texts);
}

BENCHMARK(BM_StringChinese);
BENCHMARK(BM_StringEnglish);
BENCHMARK(BM_StringMixed);
BENCHMARK(BM_StringToolCalls);

}  // namespace

// Writing a listing's answer: fifty memories of the load benchmark's shape (Chinese contents of
// 20 to 200 characters, half with a summary, up to five keywords, three instants each), as the
// listing route writes them one record at a time.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "model/json_form.hpp"
#include "platform/json/writer.hpp"

namespace {

using quillery::model::Instant;
using quillery::model::MemoryEntry;

const std::vector<std::string> kWords = {"用户喜欢",   "早上喝咖啡", "周末去公园跑步", "对花生过敏",
                                         "下个月出差", "最近在读书", "需要提醒",       "项目进度",
                                         "会议纪要",   "数据库迁移"};

// Each phrase counts as 4 whatever its real length, and commas are not counted: 20 gives 5
// phrases, 21 gives 6.
std::string Chinese(std::mt19937& rng, int chars) {
  std::string out;
  for (int n = 0; n < chars; n += 4) {
    out += kWords[rng() % kWords.size()];
    if (rng() % 4 == 0) out += "，";
  }
  return out;
}

std::vector<MemoryEntry> Memories() {
  std::mt19937 rng(7);
  std::vector<MemoryEntry> v;
  // A fixed instant in microseconds instead of the clock, so the written timestamps, and with them
  // the output size, are the same on each run.
  const std::int64_t now = 1'800'000'000'000'000LL;
  for (int i = 0; i < 50; ++i) {
    MemoryEntry m;
    // The suffix runs from 1000 to 1049, always four digits, so each ID has the 36 characters of a
    // UUID.
    m.ID = "3f2b8c1e-9d4a-4e7b-8a51-0c6d2e9f" + std::to_string(1000 + i);
    m.UserID = "bench_user_0042";
    m.Content = Chinese(rng, 20 + static_cast<int>(rng() % 180));
    // When the draw is even the summary is left as constructed, so records with and without one
    // are mixed.
    if (rng() % 2) m.Summary = Chinese(rng, 8 + static_cast<int>(rng() % 22));
    m.Category = "preference";
    m.Priority = static_cast<int>(rng() % 10);
    m.Importance = static_cast<int>(1 + rng() % 10);
    std::vector<std::string> keywords;
    // The count, 0 to 5, is drawn once when the loop starts. Words are picked independently, so a
    // keyword can repeat.
    for (unsigned k = rng() % 6; k > 0; --k) keywords.push_back(kWords[rng() % kWords.size()]);
    m.Keywords = std::move(keywords);
    m.SessionID = "sess_1a2b3c4d";
    m.Source = "conversation";
    m.AccessCount = rng() % 30;
    m.CreatedAt = Instant{now - static_cast<std::int64_t>(rng() % 1'000'000'000'000LL), 0};
    m.LastAccess = m.CreatedAt;
    // Adding 123,456 microseconds puts the update about an eighth of a second after creation.
    m.UpdatedAt = Instant{m.CreatedAt.utcMicros + 123'456, 0};
    v.push_back(std::move(m));
  }
  return v;
}

// Builds the memories once, outside the timing, then writes the whole answer into the same string
// on each iteration, so that its capacity can be reused.
void BM_ListingOfFifty(benchmark::State& state) {
  const std::vector<MemoryEntry> memories = Memories();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    quillery::json::Writer w(out);
    // The calls follow the order of the output: each key comes directly before its value, and the
    // array is closed before the next key of the enclosing object.
    w.beginObject();
    w.key("memories");
    w.beginArray();
    for (const MemoryEntry& m : memories) quillery::model::WriteJSON(w, m);
    w.endArray();
    w.key("total");
    w.int64(static_cast<std::int64_t>(memories.size()));
    w.key("user_id");
    w.string("bench_user_0042");
    w.endObject();
    benchmark::DoNotOptimize(out.data());
    // The size is taken from the finished output, so throughput is in JSON bytes written. Each
    // iteration writes the same data, so the last size stands for all of them.
    bytes = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ListingOfFifty);

}  // namespace

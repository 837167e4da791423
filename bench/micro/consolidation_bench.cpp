// One consolidation of 500 memories of one user, as a client's request runs it: listing, scoring
// every pair on the worker thread, and an update plus a delete per merged pair. Needs the local
// PostgreSQL (QUILLERY_TEST_PG, printed by scripts/pg-local.sh env); the content scoring alone
// needs nothing.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/similarity.hpp"
#include "platform/text/utf8.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using quillery::model::MemoryEntry;

// Contents makes 500 - 36 = 464 independent texts first, then derives the 36 near-duplicates from
// them.
constexpr int kMemories = 500;
constexpr int kNearDuplicates = 36;

const std::vector<std::string> kPieces = {
    "用户喜欢在早上喝一杯黑咖啡", "likes black coffee in the morning", "周末经常去公园跑步",
    "prefers dark mode in every editor", "对花生过敏，点餐时需要注意",
    "is learning Rust and Go at the same time", "下个月要去上海出差三天",
    "works on the payments team", "孩子今年上小学二年级", "wants reminders at 9:00 before meetings",
    "最近在读《三体》第二部", "uses a standing desk", "，", "。", " ", "API 调用失败时需要重试",
};

// Pieces are joined as code points, not bytes, so cutting the overshoot to exactly `chars` can't
// split a multi-byte Chinese character. Encoding to UTF-8 happens only after the cut.
std::string Text(std::mt19937& rng, size_t chars) {
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::u32string cps;
  while (cps.size() < chars) cps += quillery::text::Decode(kPieces[pick(rng)]);
  cps.resize(chars);
  std::string out;
  for (char32_t c : cps) quillery::text::AppendUTF8(out, c);
  return out;
}

// 500 contents of 20-200 characters; the last few dozen repeat an earlier one with a short tail
// changed, so that they score above the threshold against it.
std::vector<std::string> Contents() {
  // The fixed seed gives both benchmarks, on every run, the same texts.
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> length(20, 200);
  std::vector<std::string> out;
  for (int i = 0; i < kMemories - kNearDuplicates; ++i) out.push_back(Text(rng, length(rng)));
  for (int i = 0; i < kNearDuplicates; ++i) {
    // The stride of 7 picks a different source for each copy: indexes 0, 7, up to 35 * 7 = 245,
    // all among the 464 independent texts, so no copy is made from another copy.
    std::u32string cps = quillery::text::Decode(out[static_cast<size_t>(i) * 7]);
    // Drops the last tenth, rounded down, before one full stop is added: 200 code points become
    // 180 + 1 = 181, and 20 become 18 + 1 = 19.
    cps.resize(cps.size() - std::min<size_t>(cps.size() / 10, cps.size()));
    cps += U"。";
    std::string s;
    for (char32_t c : cps) quillery::text::AppendUTF8(s, c);
    out.push_back(s);
  }
  return out;
}

// The returned literal already has its surrounding quotes, so callers must not add their own.
// libpq allocates it, hence the copy and PQfreemem.
std::string Escape(PGconn* c, const std::string& s) {
  char* e = PQescapeLiteral(c, s.data(), s.size());
  std::string out(e);
  PQfreemem(e);
  return out;
}

bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  // The status has to be read before PQclear, which frees the result.
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

void BM_ConsolidationScoring(benchmark::State& state) {
  const std::vector<std::string> contents = Contents();
  for (auto _ : state) {
    // Profiles are rebuilt inside the timed loop, so decoding each content once is part of the
    // measured cost along with the pair scores.
    std::vector<quillery::model::BigramProfile> profiles;
    for (const auto& c : contents) profiles.push_back(quillery::model::MakeBigramProfile(c));
    double sum = 0;
    for (size_t i = 0; i < contents.size(); ++i)
      for (size_t j = i + 1; j < contents.size(); ++j)
        sum += quillery::model::jaccardFromProfiles(contents[i], profiles[i], contents[j],
                                                    profiles[j]);
    benchmark::DoNotOptimize(sum);
  }
  // Each unordered pair is scored once: 500 * 499 / 2 = 124,750.
  state.counters["pairs"] = static_cast<double>(contents.size() * (contents.size() - 1) / 2);
}
BENCHMARK(BM_ConsolidationScoring)->Unit(benchmark::kMillisecond);

// Creates a fresh database, opens a store on it, then times only ConsolidateMemories, refilling
// the table before each iteration.
void BM_ConsolidateMemories(benchmark::State& state) {
  const char* admin = std::getenv("QUILLERY_TEST_PG");
  if (admin == nullptr) {
    state.SkipWithError("QUILLERY_TEST_PG is not set");
    return;
  }
  PGconn* adminConn = PQconnectdb(admin);
  // FORCE ends sessions still open on a database left by an earlier run, which would otherwise
  // block the drop. Drop and create go in separate calls because PostgreSQL refuses either inside
  // a transaction block, and several statements in one PQexec form one.
  Exec(adminConn, "DROP DATABASE IF EXISTS quillery_bench_consolidation WITH (FORCE)");
  Exec(adminConn, "CREATE DATABASE quillery_bench_consolidation");
  std::string url = std::string(admin);
  // Keeps everything up to the last slash and replaces the database name, so "host/postgres"
  // becomes "host/quillery_bench_consolidation".
  url = url.substr(0, url.rfind('/') + 1) + "quillery_bench_consolidation";

  asio::io_context io;
  std::shared_ptr<quillery::store::Store> store;
  // Spawning only queues the coroutine; it advances while this thread runs the io_context, one
  // handler at a time, until the callback sets `store`.
  asio::co_spawn(io, quillery::store::Store::NewStore(io.get_executor(), url),
                 [&](std::exception_ptr, std::shared_ptr<quillery::store::Store> s) { store = s; });
  while (!store) io.run_one();

  PGconn* db = PQconnectdb(url.c_str());
  const std::vector<std::string> contents = Contents();
  std::string insert =
      "INSERT INTO memory_entries (user_id, content, priority, importance, keywords) VALUES ";
  // All rows go into one statement, built once and reused by each iteration. Priority cycles
  // through 0 to 2 and importance through 1 to 9, so row 10 gets 1 and 2.
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) insert += ",";
    insert += "('bench', " + Escape(db, contents[i]) + ", " + std::to_string(i % 3) + ", " +
              std::to_string(1 + i % 9) + ", '[]')";
  }

  int64_t merged = 0;
  for (auto _ : state) {
    // A consolidation removes the duplicates it merges, so each iteration needs the original rows
    // back. The refill is kept out of the timing.
    state.PauseTiming();
    Exec(db, "TRUNCATE memory_entries");
    Exec(db, insert);
    state.ResumeTiming();
    // The empty optional means "not finished yet", which keeps a completed error distinct from a
    // pending call; the error later shows as -1 in the counter.
    std::optional<quillery::Result<int64_t>> r;
    asio::co_spawn(io, store->ConsolidateMemories(quillery::Context(), "bench"),
                   [&](std::exception_ptr, quillery::Result<int64_t> v) { r = std::move(v); });
    while (!r) io.run_one();
    merged = r->value_or(-1);
  }
  state.counters["merged"] = static_cast<double>(merged);
  PQfinish(db);
  io.stop();
  PQfinish(adminConn);
}
// Wall time is used because the work runs on the worker thread and in PostgreSQL, which the
// calling thread's CPU time would miss.
BENCHMARK(BM_ConsolidateMemories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

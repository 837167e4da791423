// The metrics' series and labels as the exposition shows them after known events.

#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace quillery::metrics {
namespace {

using namespace std::chrono_literals;

// The exposition's lines that start with `prefix`, sorted (a family lists its series in no set
// order).
std::vector<std::string> Lines(const std::string& exposition, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // Searching from position 0 makes this a plain starts-with test, so a prefix found later in a
    // line does not count.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The label is the lower-case verb, then an underscore and the first real table, without its
// schema name. A leading SET LOCAL is passed over, so the statement after it decides. In the WITH
// case the table comes from inside the parentheses: memories, not the name gone. No table leaves
// the verb alone, table creation gives "schema" and blank text gives "other".
TEST(MetricsStatementLabel, NamesAStatementByItsVerbAndFirstTable) {
  struct Case {
    std::string sql, label;
  } cases[] = {
      {"SELECT id, content FROM memory_entries WHERE user_id = $1", "select_memory_entries"},
      {"select 1", "select"},
      {"INSERT INTO thinking_logs (id) VALUES ($1)", "insert_thinking_logs"},
      {"INSERT INTO memory_entries (user_id, content) VALUES ($1, $2) RETURNING id",
       "insert_memory_entries"},
      {"UPDATE memories SET importance = $2 WHERE id = $1", "update_memories"},
      {"DELETE FROM memories WHERE id = $1 AND updated_at = $2", "delete_memories"},
      {"WITH gone AS (DELETE FROM memories WHERE x RETURNING 1) SELECT count(*) FROM gone",
       "with_memories"},
      {"BEGIN; SELECT pg_advisory_xact_lock(1, 2)", "begin"},
      {"COMMIT", "commit"},
      {"SET LOCAL statement_timeout = 0; CREATE TABLE IF NOT EXISTS memories (id uuid)", "schema"},
      {"SET LOCAL statement_timeout = 0; UPDATE public.memories SET a = 1", "update_memories"},
      {"  \n", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Metrics::statementLabel(c.sql), c.label) << c.sql;
  }
}

TEST(Metrics, CountsByRoutePatternMethodAndStatusWithinBoundedLabels) {
  Metrics m;
  // The first argument of requestDone is a zero-based index into this list, so the order matters:
  // 1 is the pattern with {id}, 0 the one without.
  m.setRoutes({"/api/v1/memories", "/api/v1/memories/{id}"});
  for (int i = 0; i < 2; ++i) {
    m.requestStarted();
    m.requestDone(1, "GET", 404, 2ms);
  }
  m.requestStarted();
  m.requestDone(-1, "GET", 404, 1ms);  // the router's own
  m.requestStarted();
  m.requestDone(7, "GET", 404, 1ms);  // a number the table does not have
  m.requestStarted();
  m.requestDone(0, "BREW", 405, 1ms);  // any method a client invents
  m.requestStarted();                  // still running
  const std::string e = m.scrape();
  // Both -1 and 7 lie outside the two routes and share "unmatched", hence its 2. An unknown method
  // becomes "other", so clients cannot add series without limit. The sort puts "GET" before
  // "other" because capitals come first in byte order.
  EXPECT_EQ(
      Lines(e, "quillery_http_requests_total{"),
      (std::vector<std::string>{
          R"(quillery_http_requests_total{method="GET",route="/api/v1/memories/{id}",status="404"} 2)",
          R"(quillery_http_requests_total{method="GET",route="unmatched",status="404"} 2)",
          R"(quillery_http_requests_total{method="other",route="/api/v1/memories",status="405"} 1)",
      }));
  // Durations carry the route but neither method nor status, so the BREW request counts under its
  // route like any other.
  EXPECT_EQ(Lines(e, "quillery_http_request_duration_seconds_count"),
            (std::vector<std::string>{
                R"(quillery_http_request_duration_seconds_count{route="/api/v1/memories"} 1)",
                R"(quillery_http_request_duration_seconds_count{route="/api/v1/memories/{id}"} 2)",
                R"(quillery_http_request_duration_seconds_count{route="unmatched"} 2)",
            }));
  // Buckets are cumulative and in seconds: both 2ms requests are 0.002, at or below 0.0025, so
  // this bucket holds 2.
  const std::string bucket =
      R"(quillery_http_request_duration_seconds_bucket{route="/api/v1/memories/{id}",le="0.0025"})";
  EXPECT_EQ(Lines(e, bucket), std::vector<std::string>{bucket + " 2"});
  // Six requests were started and five done, which leaves 1.
  EXPECT_EQ(Lines(e, "quillery_http_requests_in_flight"),
            (std::vector<std::string>{"quillery_http_requests_in_flight 1"}));
}

TEST(Metrics, PoolStoreAndDomainSeries) {
  Metrics m;
  // The arguments are open, idle, in use and waiting. These are set values, not sums of events:
  // open stays 4 although the calls below report one opening and three closings.
  m.setPool(4, 1, 3, 2);
  m.connectionOpenedToDatabase();
  m.connectionClosedToDatabase(CloseReason::IdleLimit);
  m.connectionClosedToDatabase(CloseReason::IdleLimit);
  m.connectionClosedToDatabase(CloseReason::Broken);
  m.poolWaited(3ms);
  m.statementCancelled();
  // Both texts reduce to select_memories, the label under which their durations are counted
  // together.
  m.statement("SELECT * FROM memories WHERE id = $1", 1ms);
  m.statement("SELECT id FROM memories WHERE user_id = $1", 1ms);  // same label, another text
  m.setDatabaseReady(false);
  m.reconnectAttempted();
  m.reconnectAttempted();
  m.reconnectSucceeded();
  m.migrationFailed();
  // False counts as saved and true as merged, so the uneven one and two calls would show the
  // outcomes swapped.
  m.intake(false);
  m.intake(true);
  m.intake(true);
  // One call adds 1 to the recalls, 7 to the candidates and 3 to the results.
  m.recall(7, 3);
  // Adds two merges but a single duration. Its 0.04 seconds lie above the 0.01 bound and within
  // 0.05, so those buckets read 0 and 1.
  m.consolidated(2, 40ms);
  m.decayed(5, 1);
  m.thinkingLogSaved();
  m.refusedByAccess();
  m.refused(http::Observer::Refusal::BodyTooLarge);
  int scrapes = 0;
  // Registering the callback does not run it; the scrape below runs it once.
  m.onScrape([&](Metrics&) { ++scrapes; });
  const std::string e = m.scrape();
  EXPECT_EQ(scrapes, 1);
  // The reasons "expired" and "server_busy" never occur above, yet their series must be present
  // with 0 instead of being left out.
  for (const std::string line : {
           "quillery_db_pool_open_connections 4",
           "quillery_db_pool_idle_connections 1",
           "quillery_db_pool_in_use_connections 3",
           "quillery_db_pool_waiters 2",
           "quillery_db_pool_connections_opened_total 1",
           R"(quillery_db_pool_connections_closed_total{reason="idle_limit"} 2)",
           R"(quillery_db_pool_connections_closed_total{reason="broken"} 1)",
           R"(quillery_db_pool_connections_closed_total{reason="expired"} 0)",
           "quillery_db_pool_wait_seconds_count 1",
           "quillery_db_statements_cancelled_total 1",
           R"(quillery_db_statement_duration_seconds_count{statement="select_memories"} 2)",
           "quillery_db_ready 0",
           "quillery_db_reconnect_attempts_total 2",
           "quillery_db_reconnects_total 1",
           "quillery_db_migration_failures_total 1",
           R"(quillery_intakes_total{outcome="saved"} 1)",
           R"(quillery_intakes_total{outcome="merged"} 2)",
           "quillery_recalls_total 1",
           "quillery_recall_candidates_total 7",
           "quillery_recall_results_total 3",
           "quillery_consolidation_merges_total 2",
           "quillery_consolidation_duration_seconds_count 1",
           R"(quillery_consolidation_duration_seconds_bucket{le="0.05"} 1)",
           R"(quillery_consolidation_duration_seconds_bucket{le="0.01"} 0)",
           "quillery_decay_demoted_total 5",
           "quillery_decay_deleted_total 1",
           "quillery_thinking_logs_saved_total 1",
           R"(quillery_http_refused_requests_total{reason="access_control"} 1)",
           R"(quillery_http_refused_requests_total{reason="body_too_large"} 1)",
           R"(quillery_http_refused_requests_total{reason="server_busy"} 0)",
       }) {
    // The full line serves as the prefix, so a value with more digits, such as 40 for 4, is also
    // found but then fails the comparison. An absent or repeated series fails too.
    EXPECT_EQ(Lines(e, line), std::vector<std::string>{line}) << line;
  }
}

TEST(Metrics, InstallationIsScoped) {
  // What is installed is shared by the process, so this also needs every earlier Installation to
  // have ended.
  EXPECT_EQ(installed(), nullptr);
  Metrics m;
  {
    // The inner block ends the installation while m still exists, so installed() is null again
    // before its target is destroyed.
    Installation on(&m);
    EXPECT_EQ(installed(), &m);
  }
  EXPECT_EQ(installed(), nullptr);
}

}  // namespace
}  // namespace quillery::metrics

/*
 * Keeps the service's counters, gauges and histograms in one Prometheus registry and renders them
 * as text. Impl creates the fixed series once, when it is built; request counters and statement
 * histograms are added at first use and found again through maps of pointers. Recording methods
 * change a series directly, while scrape first runs the hooks, then reads the process figures from
 * /proc, then serializes the registry. The maps and cpuSeen have no lock of their own, so calls
 * must come from one thread. setRoutes has to run before requests do, or they count as unmatched.
 */
#include "platform/metrics/metrics.hpp"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace quillery::metrics {

namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;
using Seconds = std::chrono::duration<double>;

// Not owned: whoever installs an object keeps it alive until another pointer or nullptr takes its
// place. It is a plain pointer with no synchronization, so install and installed belong on one
// thread.
Metrics* g_installed = nullptr;

// Request latencies and waits: half a millisecond to ten seconds.
const Histogram::BucketBoundaries& fastBuckets() {
  // Upper bounds in seconds, which must ascend; the library adds an unbounded last bucket. An
  // observation falls under the first bound that is not below it: 0.03 s goes to 0.05.
  static const Histogram::BucketBoundaries b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return b;
}

// Consolidation passes: ten milliseconds to ten minutes.
const Histogram::BucketBoundaries& slowBuckets() {
  static const Histogram::BucketBoundaries b{0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 600};
  return b;
}

// Methods as sent are the client's choice: anything but the usual ones counts as "other".
constexpr std::array<std::string_view, 7> kMethods{"GET",    "HEAD",  "POST",   "PUT",
                                                   "DELETE", "PATCH", "OPTIONS"};
constexpr size_t kOtherMethod = kMethods.size();

size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kOtherMethod;
}

std::string methodLabel(size_t index) {
  return index < kMethods.size() ? std::string(kMethods[index]) : std::string("other");
}

// Statement texts whose series is looked up by their text; past it, by their label, worked out
// again every time.
constexpr size_t kMaxStatements = 256;

// The label of requests no route took (404, redirects, the router's 400s).
constexpr std::string_view kUnmatched = "unmatched";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte of UTF-8 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The underscore counts, so a name such as thinking_logs stays one word; a dot does not, so
// public.notes gives two, which statementLabel relies on to pass over the schema.
bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The words of `sql`, lower-cased, skipping everything else.
std::vector<std::string> words(std::string_view sql, size_t most) {
  std::vector<std::string> out;
  size_t i = 0;
  // The cap bounds the work on a long statement. "SELECT a_b, 1 FROM t" gives select, a_b, 1, from
  // and t: numbers and the contents of quoted literals come out as words too.
  while (i < sql.size() && out.size() < most) {
    while (i < sql.size() && !wordChar(sql[i])) ++i;
    size_t start = i;
    while (i < sql.size() && wordChar(sql[i])) ++i;
    if (i > start) out.push_back(lower(sql.substr(start, i - start)));
  }
  return out;
}

// Process figures from /proc.
struct ProcessStat {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double startTime = 0;
  double openFds = 0;
  double maxFds = 0;
};

// Reads everything anew at each call. Without /proc/self/stat the CPU, memory and start figures
// stay 0; the descriptor counts come from sources of their own, so they do not depend on it.
ProcessStat readProcess() {
  ProcessStat p;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: fields are counted after its end.
  if (size_t close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest),
                               std::istream_iterator<std::string>()};
    // Field 3 (state) is f[0]: utime is field 14, stime 15, starttime 22, rss 24.
    if (f.size() > 21) {
      // Both times count clock ticks: 250 user and 50 system ticks at 100 per second make 3
      // seconds.
      p.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      const double startTicks = std::stod(f[19]);
      p.residentBytes = std::stod(f[21]) * page;
      std::ifstream procStat("/proc/stat");
      std::string key;
      double btime = 0;
      while (procStat >> key) {
        if (key == "btime") {
          procStat >> btime;
          break;
        }
      }
      // The start is counted in ticks since boot, and btime is the boot in seconds since the
      // epoch: 5000 ticks at 100 per second after a btime of 1000 give 1050.
      p.startTime = btime + startTicks / ticks;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.openFds = static_cast<double>(n > 0 ? n - 1 : 0);  // less the directory being read
  }
  std::ifstream limits("/proc/self/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      // The 14 characters of the row's title are skipped; the first column after them is the soft
      // limit. "unlimited" does not read as a number and leaves maxFds at 0.
      std::istringstream in(line.substr(14));
      double soft = 0;
      if (in >> soft) p.maxFds = soft;
    }
  }
  return p;
}

}  // namespace

struct Metrics::Impl {
  // Must stay the first member: the initializers below run in the order of declaration and
  // register with it, and it owns the families they keep references to.
  prometheus::Registry registry;

  // HTTP
  prometheus::Family<Counter>& requests =
      prometheus::BuildCounter()
          .Name("quillery_http_requests_total")
          .Help("HTTP requests answered, by route, method and status")
          .Register(registry);
  prometheus::Family<Histogram>& latency =
      prometheus::BuildHistogram()
          .Name("quillery_http_request_duration_seconds")
          .Help("Time from a request read whole to its answer sent, by route")
          .Register(registry);
  Gauge& inFlight = prometheus::BuildGauge()
                        .Name("quillery_http_requests_in_flight")
                        .Help("Requests read and not yet answered")
                        .Register(registry)
                        .Add({});
  Gauge& connections = prometheus::BuildGauge()
                           .Name("quillery_http_open_connections")
                           .Help("Open client connections")
                           .Register(registry)
                           .Add({});
  Counter& bytesIn = prometheus::BuildCounter()
                         .Name("quillery_http_received_bytes_total")
                         .Help("Bytes read from clients")
                         .Register(registry)
                         .Add({});
  Counter& bytesOut = prometheus::BuildCounter()
                          .Name("quillery_http_sent_bytes_total")
                          .Help("Bytes written to clients")
                          .Register(registry)
                          .Add({});
  prometheus::Family<Counter>& refusals = prometheus::BuildCounter()
                                              .Name("quillery_http_refused_requests_total")
                                              .Help("Requests refused, by reason")
                                              .Register(registry);
  // Creating the four reasons here makes them show as 0 before the first refusal.
  Counter& refusedBody = refusals.Add({{"reason", "body_too_large"}});
  Counter& refusedHeaders = refusals.Add({{"reason", "headers_too_large"}});
  Counter& refusedBusy = refusals.Add({{"reason", "server_busy"}});
  Counter& refusedAccess = refusals.Add({{"reason", "access_control"}});

  std::vector<std::string> routeLabels;  // by route number
  std::vector<Histogram*> routeLatency;  // by route number + 1; [0] unmatched
  std::unordered_map<uint64_t, Counter*> requestSeries;

  // Pool
  Gauge& poolOpen =
      gauge("quillery_db_pool_open_connections", "Database connections open or being opened");
  Gauge& poolIdle = gauge("quillery_db_pool_idle_connections", "Database connections kept idle");
  Gauge& poolInUse = gauge("quillery_db_pool_in_use_connections",
                           "Database connections running a statement or a transaction");
  Gauge& poolWaiters = gauge("quillery_db_pool_waiters", "Callers waiting for a connection");
  Counter& opened = prometheus::BuildCounter()
                        .Name("quillery_db_pool_connections_opened_total")
                        .Help("Database connections opened")
                        .Register(registry)
                        .Add({});
  prometheus::Family<Counter>& closedFamily = prometheus::BuildCounter()
                                                  .Name("quillery_db_pool_connections_closed_total")
                                                  .Help("Database connections closed, by reason")
                                                  .Register(registry);
  // Indexed by the value of CloseReason, so the order must follow the enum: Broken is 1 and finds
  // "broken". A new reason needs an entry here, or the index runs past the end.
  std::array<Counter*, 4> closed{&closedFamily.Add({{"reason", "expired"}}),
                                 &closedFamily.Add({{"reason", "broken"}}),
                                 &closedFamily.Add({{"reason", "idle_limit"}}),
                                 &closedFamily.Add({{"reason", "pool_closed"}})};
  Histogram& wait = prometheus::BuildHistogram()
                        .Name("quillery_db_pool_wait_seconds")
                        .Help("Time callers waited for a connection, of those that waited")
                        .Register(registry)
                        .Add({}, fastBuckets());
  Counter& cancelled = prometheus::BuildCounter()
                           .Name("quillery_db_statements_cancelled_total")
                           .Help("Statements stopped on the server because their caller left")
                           .Register(registry)
                           .Add({});
  prometheus::Family<Histogram>& statements =
      prometheus::BuildHistogram()
          .Name("quillery_db_statement_duration_seconds")
          .Help("Statement latency, by statement (verb and table)")
          .Register(registry);
  std::unordered_map<std::string, Histogram*> statementSeries;
  std::unordered_map<std::string, Histogram*> statementByLabel;

  // Store
  Gauge& ready = gauge("quillery_db_ready", "1 while the store holds a live, migrated pool");
  Counter& reconnectAttempts = counter("quillery_db_reconnect_attempts_total",
                                       "Attempts to open a new pool after none or a lost one");
  Counter& reconnects = counter("quillery_db_reconnects_total", "Attempts that gave a ready pool");
  Counter& migrationFailures =
      counter("quillery_db_migration_failures_total", "Schema migrations that failed");

  // Domain
  prometheus::Family<Counter>& intakes = prometheus::BuildCounter()
                                             .Name("quillery_intakes_total")
                                             .Help("Memories taken in, by outcome")
                                             .Register(registry);
  Counter& saved = intakes.Add({{"outcome", "saved"}});
  Counter& merged = intakes.Add({{"outcome", "merged"}});
  Counter& recalls = counter("quillery_recalls_total", "Recalls answered");
  Counter& recallCandidates =
      counter("quillery_recall_candidates_total", "Memories ranked by recalls");
  Counter& recallResults = counter("quillery_recall_results_total", "Memories recalls returned");
  Counter& consolidationMerges =
      counter("quillery_consolidation_merges_total", "Memories merged by consolidation");
  Histogram& consolidation = prometheus::BuildHistogram()
                                 .Name("quillery_consolidation_duration_seconds")
                                 .Help("Time of consolidation passes")
                                 .Register(registry)
                                 .Add({}, slowBuckets());
  Counter& demoted =
      counter("quillery_decay_demoted_total", "Memories whose importance decay lowered");
  Counter& decayDeleted = counter("quillery_decay_deleted_total", "Memories decay deleted");
  Counter& thinkingLogs = counter("quillery_thinking_logs_saved_total", "Thinking logs saved");

  // Process
  Counter& cpu = counter("process_cpu_seconds_total", "User and system CPU time spent in seconds");
  Gauge& rss = gauge("process_resident_memory_bytes", "Resident memory size in bytes");
  Gauge& fds = gauge("process_open_fds", "Open file descriptors");
  Gauge& maxFds = gauge("process_max_fds", "Most open file descriptors allowed");
  Gauge& start = gauge("process_start_time_seconds",
                       "Start time of the process since the Unix epoch in seconds");
  // CPU seconds already added to cpu. The counter can only be incremented, so scrape adds the
  // difference from this.
  double cpuSeen = 0;

  std::vector<std::function<void(Metrics&)>> hooks;

  // Registers a family with a single series without labels. Being a member function, it may be
  // called by the initializers above it, as long as registry is already built.
  Gauge& gauge(const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
  }
  Counter& counter(const std::string& name, const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
  }

  // Finds or creates the counter of one route, method and status. routeSlot is the route number
  // plus 1, with 0 for unmatched, and must not exceed the number of labels.
  Counter& requestCounter(size_t routeSlot, size_t method, unsigned status) {
    // Slot, method and status share 64 bits: status in the low 16, method from bit 16, slot from
    // bit 32. Slot 2, POST (index 2) and 200 give 8589934592 + 131072 + 200. A status above 65535
    // would run into the method's bits.
    const uint64_t key = (static_cast<uint64_t>(routeSlot) << 32) | (method << 16) | status;
    auto it = requestSeries.find(key);
    if (it != requestSeries.end()) return *it->second;
    const std::string route = routeSlot == 0 ? std::string(kUnmatched) : routeLabels[routeSlot - 1];
    Counter& c = requests.Add(
        {{"route", route}, {"method", methodLabel(method)}, {"status", std::to_string(status)}});
    requestSeries.emplace(key, &c);
    return c;
  }

  Histogram& statementHistogram(std::string_view sql) {
    // A transaction's BEGIN carries its lock's key: one text per user, kept out of the cache.
    for (std::string_view verb : {"BEGIN", "COMMIT", "ROLLBACK"}) {
      if (sql.starts_with(verb)) {
        // operator[] leaves a null pointer for a new label, filled on the next line. A lower-case
        // "begin" misses this branch yet reaches the same entry through statementLabel.
        Histogram*& h = statementByLabel[lower(verb)];
        if (!h) h = &statements.Add({{"statement", lower(verb)}}, fastBuckets());
        return *h;
      }
    }
    auto it = statementSeries.find(std::string(sql));
    if (it != statementSeries.end()) return *it->second;
    // Texts that differ only in their constants (the intake lock's key) share their label; only
    // the lookup by text is bounded.
    const std::string label = statementLabel(sql);
    Histogram*& h = statementByLabel[label];
    if (!h) h = &statements.Add({{"statement", label}}, fastBuckets());
    // Once full, the cache keeps its first 256 texts; later ones still get the right histogram, at
    // the price of working out the label at every call.
    if (statementSeries.size() < kMaxStatements) statementSeries.emplace(std::string(sql), h);
    return *h;
  }
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {
  // Slot 0 must exist before any request is counted, since requestDone falls back to it.
  impl_->routeLatency.push_back(
      &impl_->latency.Add({{"route", std::string(kUnmatched)}}, fastBuckets()));
  impl_->start.Set(readProcess().startTime);
}

Metrics::~Metrics() = default;

// Replaces the table of labels; a label's position is its route number. It may be called again:
// the library returns the existing series for a label set it already holds, so counts go on, while
// labels left out keep their old series in the registry.
void Metrics::setRoutes(const std::vector<std::string>& labels) {
  Impl& m = *impl_;
  m.routeLabels = labels;
  // Keeps the unmatched histogram at index 0, after which route 0 lands at index 1.
  m.routeLatency.resize(1);
  // The cached keys hold slot numbers, which may now mean other routes; kept, they would count
  // requests under old labels.
  m.requestSeries.clear();
  for (const std::string& label : labels) {
    m.routeLatency.push_back(&m.latency.Add({{"route", label}}, fastBuckets()));
  }
}

void Metrics::onScrape(std::function<void(Metrics&)> hook) {
  impl_->hooks.push_back(std::move(hook));
}

std::string Metrics::scrape() {
  Impl& m = *impl_;
  // A hook must not call onScrape: growing the vector would invalidate this loop's iterators.
  for (auto& hook : m.hooks) hook(*this);
  const ProcessStat p = readProcess();
  // The first scrape adds all CPU time since the process started; after 1.5 seen, a reading of 2.0
  // adds 0.5. A failed reading of 0 adds nothing and keeps cpuSeen.
  if (p.cpuSeconds > m.cpuSeen) {
    m.cpu.Increment(p.cpuSeconds - m.cpuSeen);
    m.cpuSeen = p.cpuSeconds;
  }
  m.rss.Set(p.residentBytes);
  m.fds.Set(p.openFds);
  m.maxFds.Set(p.maxFds);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, m.registry.Collect());
  return std::move(out).str();
}

void Metrics::connectionOpened() {
  impl_->connections.Increment();
}
void Metrics::connectionClosed() {
  impl_->connections.Decrement();
}
void Metrics::bytesRead(size_t n) {
  if (n > 0) impl_->bytesIn.Increment(static_cast<double>(n));
}
void Metrics::bytesWritten(size_t n) {
  if (n > 0) impl_->bytesOut.Increment(static_cast<double>(n));
}
void Metrics::requestStarted() {
  impl_->inFlight.Increment();
}

// Closes what requestStarted opened: each call takes one off the gauge, so the two must come in
// pairs. With 3 labels, route 1 takes slot 2, while -1 or 3 take slot 0.
void Metrics::requestDone(int route, std::string_view method, unsigned status,
                          std::chrono::steady_clock::duration took) {
  Impl& m = *impl_;
  m.inFlight.Decrement();
  // A route the labels do not know (none were given) counts with the unmatched.
  size_t slot = route >= 0 && static_cast<size_t>(route) < m.routeLabels.size()
                    ? static_cast<size_t>(route) + 1
                    : 0;
  m.requestCounter(slot, methodIndex(method), status).Increment();
  // routeLatency holds one entry more than routeLabels, so the slot is in range. Seconds is a
  // double, so 1500 microseconds are observed as 0.0015.
  m.routeLatency[slot]->Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void Metrics::refused(Refusal why) {
  switch (why) {
    case Refusal::BodyTooLarge:
      impl_->refusedBody.Increment();
      break;
    case Refusal::HeadersTooLarge:
      impl_->refusedHeaders.Increment();
      break;
    case Refusal::Busy:
      impl_->refusedBusy.Increment();
      break;
  }
}

void Metrics::refusedByAccess() {
  impl_->refusedAccess.Increment();
}

void Metrics::setPool(size_t open, size_t idle, size_t inUse, size_t waiters) {
  impl_->poolOpen.Set(static_cast<double>(open));
  impl_->poolIdle.Set(static_cast<double>(idle));
  impl_->poolInUse.Set(static_cast<double>(inUse));
  impl_->poolWaiters.Set(static_cast<double>(waiters));
}

void Metrics::connectionOpenedToDatabase() {
  impl_->opened.Increment();
}

void Metrics::connectionClosedToDatabase(CloseReason why) {
  impl_->closed[static_cast<size_t>(why)]->Increment();
}

void Metrics::poolWaited(std::chrono::steady_clock::duration took) {
  impl_->wait.Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void Metrics::statementCancelled() {
  impl_->cancelled.Increment();
}

void Metrics::statement(std::string_view sql, std::chrono::steady_clock::duration took) {
  impl_->statementHistogram(sql).Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void Metrics::setDatabaseReady(bool ready) {
  impl_->ready.Set(ready ? 1 : 0);
}
void Metrics::reconnectAttempted() {
  impl_->reconnectAttempts.Increment();
}
void Metrics::reconnectSucceeded() {
  impl_->reconnects.Increment();
}
void Metrics::migrationFailed() {
  impl_->migrationFailures.Increment();
}

void Metrics::intake(bool merged) {
  (merged ? impl_->merged : impl_->saved).Increment();
}

void Metrics::recall(size_t candidates, size_t results) {
  impl_->recalls.Increment();
  impl_->recallCandidates.Increment(static_cast<double>(candidates));
  impl_->recallResults.Increment(static_cast<double>(results));
}

void Metrics::consolidated(int64_t merges, std::chrono::steady_clock::duration took) {
  // The pass is timed even when it merged nothing; the check keeps zero and negative counts away
  // from a counter, which can only rise.
  if (merges > 0) impl_->consolidationMerges.Increment(static_cast<double>(merges));
  impl_->consolidation.Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void Metrics::decayed(int64_t demotedCount, int64_t deletedCount) {
  if (demotedCount > 0) impl_->demoted.Increment(static_cast<double>(demotedCount));
  if (deletedCount > 0) impl_->decayDeleted.Increment(static_cast<double>(deletedCount));
}

void Metrics::thinkingLogSaved() {
  impl_->thinkingLogs.Increment();
}

// Names a statement by verb and first table, in lower case: "SELECT id FROM public.notes WHERE
// ..." becomes select_notes. Words after the table do not reach the label, which keeps the number
// of series small. Text without words gives "other", and a verb with no table found stands alone.
std::string Metrics::statementLabel(std::string_view sql) {
  // Enough words to get past a leading SET LOCAL or a CTE's name to the first table.
  std::vector<std::string> w = words(sql, 64);
  if (w.empty()) return "other";
  // BEGIN's exchange may carry SET LOCAL and a lock after it; it is named by its first word.
  std::string verb = w[0];
  size_t from = 1;
  if (verb == "set" && w.size() > 3 && w[1] == "local") {
    // "SET LOCAL statement_timeout = 0; CREATE ..." (migrations): the statement after it.
    for (size_t i = 3; i < w.size(); ++i) {
      // Words 0 to 2 are set, local and the setting's name, so the search starts at 3; the value 0
      // is skipped, and "create" becomes the verb and later "schema".
      if (w[i] != "0") {
        verb = w[i];
        from = i + 1;
        break;
      }
    }
  }
  if (verb == "begin" || verb == "commit" || verb == "rollback") return verb;
  // The schema's own statements (migrations) are one kind of work for an operator.
  if (verb == "create" || verb == "alter" || verb == "drop" || verb == "do" || verb == "comment") {
    return "schema";
  }
  // An UPDATE names its table right after the verb, so it needs no marker; INSERT has it after
  // INTO, and the others, DELETE and a WITH included, after the first FROM.
  std::string_view marker = verb == "update"   ? std::string_view()
                            : verb == "insert" ? std::string_view("into")
                                               : std::string_view("from");
  for (size_t i = from; i < w.size(); ++i) {
    if (marker.empty() || w[i] == marker) {
      size_t t = marker.empty() ? i : i + 1;
      // Schema-qualified names and IF NOT EXISTS are passed over.
      while (t < w.size() && (w[t] == "only" || w[t] == "if" || w[t] == "not" || w[t] == "exists" ||
                              w[t] == "public")) {
        ++t;
      }
      // "UPDATE ONLY public.notes" passes over two words and gives update_notes.
      if (t < w.size()) return verb + "_" + w[t];
      break;
    }
  }
  return verb;
}

Metrics* installed() {
  return g_installed;
}

// Replaces the pointer without deleting the former object; Installation uses it to put the
// previous one back.
void install(Metrics* m) {
  g_installed = m;
}

}  // namespace quillery::metrics

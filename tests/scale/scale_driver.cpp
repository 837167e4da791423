// Scale-out driver: a concurrent load of intake, replace, delete, consolidation, recall, reads and
// listings on a few users, through a load balancer in front of several instances of the service
// on one database, so that writers of different instances meet on the same memories. Afterwards
// it checks in the database that every acknowledged write is accounted for.
//
// Every write carries a keyword token of its own; intake merges and consolidation unite keywords,
// so a token travels with whatever absorbed its write, and only a replace (which sets the
// keywords) or a delete may make it vanish. An audit trigger, installed before the load, records
// every committed row version and deletion, so the check can tell which write made a token vanish.
// Contents come from a few families per user: members of one family are near-duplicates of each
// other and of nothing else, so after intake no family may be stored twice for one user.
//
// Usage: see --help (scripts/scale-out-check.sh drives it).

#include <algorithm>
#include <atomic>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.hpp"

namespace {

using namespace quillery::load;
using namespace std::chrono_literals;

// A run needs `port` and `dbConn`, which have no usable default; set-up needs `dbConn` alone. An
// empty `results` means the report goes to standard output only.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string dbConn;  // superuser connection to the service's database
  std::string label = "run";
  int seconds = 20;
  int workers = 12;
  int users = 3;
  int families = 4;
  int deadlineSeconds = 60;
  std::string results;
};

// ---------------------------------------------------------------------------------------------
// What was acknowledged.

struct Write {
  // One write whose answer passed every check of its worker. Failed or malformed answers leave no
  // record here, only a failure. A delete has no token and no content.
  enum class Kind { Intake, Replace, Delete } kind;
  std::string user, id, token, content;  // id: empty for an intake merged into another memory
  // Wall-clock microseconds, the same scale as the audit's timestamps; `wallEnd` decides whether a
  // memory was already deleted when a replace was answered.
  int64_t wallStart = 0, wallEnd = 0;
};

// State common to the workers, without a lock: the worker coroutines run on the one thread that
// calls io.run(), and main reads the results after that call has returned. A second I/O thread
// would make these containers race.
struct Shared {
  std::vector<Write> writes;
  // Only a hint: a listed id may since have been deleted or absorbed by a consolidation, so
  // operations must cope with a memory that is gone.
  std::map<std::string, std::vector<std::string>> knownIds;  // by user
  std::map<std::string, long> okCounts;
  std::vector<std::string> failures;
  long answers = 0;
  long consolidationsMerged = 0;
  // Atomic because the stopper thread sets it while the I/O thread reads it.
  std::atomic<bool> stop{false};

  // Keeps the first 100 messages and one marker as the 101st, so a broken service cannot flood the
  // report. The list is never emptied, so one call is enough to fail the run.
  void fail(std::string s) {
    if (failures.size() < 100)
      failures.push_back(std::move(s));
    else if (failures.size() == 100)
      failures.push_back("... more failures not shown");
  }
  // Adds an id once even if several listings return it, so that pickId draws evenly among the
  // known memories.
  void learn(const std::string& user, const std::string& id) {
    auto& ids = knownIds[user];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  void forget(const std::string& user, const std::string& id) {
    auto& ids = knownIds[user];
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
};

// The marker for a missing or non-string field differs from an empty string on purpose: intake
// reads an empty id as "merged into another memory" and must tell it from an answer without an id.
std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "\x01<missing>";
  return std::string(it->value().as_string());
}

// A fixed text of `n` random lower-case letters and blanks for one seed.
std::string baseText(unsigned seed, size_t n) {
  // Seeded from the argument alone, so each worker gets the same text for a family without sharing
  // it.
  std::mt19937 rng(seed);
  std::string s;
  // Whole words are appended, so the text may run past `n`: at 119 of 120 characters, a word of 8
  // and its blank give 128. The closing blank keeps an appended tail a word of its own.
  while (s.size() < n) {
    int len = std::uniform_int_distribution<int>(3, 8)(rng);
    for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
    s += ' ';
  }
  return s;
}

// One simulated client: a coroutine that sends one request at a time on its own connection.
// Concurrency comes from running many of them, and `user_` is stable within an operation because
// the next one starts only after it ends.
class Worker {
 public:
  // The seed mixes the index with the clock, so workers differ from each other and each run draws
  // another sequence. `opt` and `sh` are kept by reference and must outlive the worker.
  Worker(int index, asio::any_io_executor ex, const Options& opt, Shared& sh)
      : index_(index),
        ex_(ex),
        opt_(opt),
        sh_(sh),
        client_(ex, opt.host, opt.port, opt.deadlineSeconds),
        rng_(0x5ca1e000u + static_cast<unsigned>(index) * 7919u + static_cast<unsigned>(nowNs())) {}

  // The stop flag is read between operations only, so a request under way is still answered and
  // recorded. Abandoning it could leave a stored write that the check knows nothing of.
  asio::awaitable<void> run() {
    while (!sh_.stop.load()) {
      user_ = "scale-u" + std::to_string(range(0, opt_.users - 1));
      // Out of 100 draws on average: 35 intakes, 13 replaces, 12 deletes, 8 consolidations, 12
      // recalls, 10 listings and 10 reads.
      int pick = static_cast<int>(range(0, 99));
      if (pick < 35)
        co_await intake();
      else if (pick < 48)
        co_await replace();
      else if (pick < 60)
        co_await remove();
      else if (pick < 68)
        co_await consolidate();
      else if (pick < 80)
        co_await recall();
      else if (pick < 90)
        co_await list();
      else
        co_await read();
    }
  }

 private:
  int64_t range(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  // Unique within a run: the index separates workers and the counter separates writes. The "x"
  // matters: without it worker 1 at 12 and worker 11 at 2 would both give "t112", instead of
  // "t1x12" and "t11x2".
  std::string token() { return "t" + std::to_string(index_) + "x" + std::to_string(++seq_); }
  std::string tail(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + range(0, 25));
    return s;
  }
  // Returns a copy, since another worker may change the list while the caller waits for its
  // answer. Empty when no id is known for the user; callers then fall back to an intake or a
  // listing.
  std::string pickId() {
    const auto& ids = sh_.knownIds[user_];
    if (ids.empty()) return "";
    return ids[static_cast<size_t>(range(0, static_cast<int64_t>(ids.size()) - 1))];
  }

  // Anything but the operation's own success fails the run: the service must not answer errors.
  bool expect(const std::string& op, const Answer& a, int status) {
    // Counted before any check, so exchanges that failed in transport are in the total as well.
    ++sh_.answers;
    if (!a.transportOk) {
      sh_.fail(op + ": " + (a.timedOut ? "no answer within the deadline" : a.transportError));
      return false;
    }
    // The content type is compared whole: a charset parameter after it would count as a failure.
    if (a.status != status || a.contentType != "application/json") {
      sh_.fail(op + ": answered " + std::to_string(a.status) + " " + shortText(a.body));
      return false;
    }
    // Counts the status only; the caller still has to check the body, and may yet report a failure
    // for the same answer.
    ++sh_.okCounts[op];
    return true;
  }

  // A member of one of the user's intake families: the family's text and a short tail of its own.
  asio::awaitable<void> intake() {
    // Families are numbered from 0 and their texts seeded from 1, while replace families use seeds
    // 101 to 103. More than 100 intake families would therefore share base texts with the replace
    // families.
    int64_t family = range(0, opt_.families - 1);
    Write w{Write::Kind::Intake, user_, "", token(), "", 0, 0};
    // The prefix up to the first blank, such as "intake-f2", is what the final check groups by;
    // changing its form here means changing it there.
    w.content = "intake-f" + std::to_string(family) + " " +
                baseText(static_cast<unsigned>(family) + 1, 120) + tail(4);
    json::object b;
    b["user_id"] = w.user;
    b["content"] = w.content;
    b["summary"] = "s" + w.token;
    b["priority"] = range(0, 10);
    b["importance"] = range(1, 10);
    // The token is the sole keyword sent, so any other keyword found on the stored row came from
    // another write.
    b["keywords"] = json::array{json::value(w.token)};
    Answer a = co_await client_.send(http::verb::post, "/api/v1/memories", json::serialize(b));
    if (!expect("intake", a, 201)) co_return;
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || str(v->as_object(), "status") != "saved" ||
        !v->as_object().contains("memory") || !v->as_object().at("memory").is_object()) {
      sh_.fail("intake: malformed answer " + shortText(a.body));
      co_return;
    }
    w.id = str(v->as_object().at("memory").as_object(), "id");
    if (w.id == "\x01<missing>") {
      sh_.fail("intake: answer without an id field");
      co_return;
    }
    // A second count beside the plain "intake" one made by expect, so the two sub-counts add up to
    // the well-formed intakes.
    ++sh_.okCounts[w.id.empty() ? "intake (merged)" : "intake (inserted)"];
    // A merged intake names no memory, so there is no id to teach; its token is found through the
    // audit instead.
    if (!w.id.empty()) sh_.learn(w.user, w.id);
    w.wallStart = a.wallStart;
    w.wallEnd = a.wallEnd;
    // Comes last because it moves `w` away, and because only a fully checked answer may count as
    // acknowledged.
    sh_.writes.push_back(std::move(w));
  }

  // A replace with content of its own, or (two thirds of them) of one of a few replace families,
  // which makes near-duplicates for consolidation to find.
  asio::awaitable<void> replace() {
    // The memory may vanish between this choice and the service's handling of the request. The
    // record keeps the id so that the check can recognise that case.
    std::string id = pickId();
    if (id.empty()) co_return co_await intake();
    Write w{Write::Kind::Replace, user_, id, token(), "", 0, 0};
    if (range(0, 2) != 0) {
      int64_t family = range(0, 2);
      w.content = "replace-g" + std::to_string(family) + " " +
                  baseText(static_cast<unsigned>(family) + 101, 120) + tail(4);
    } else {
      w.content = "replace " + tail(80);
    }
    json::object b;
    b["content"] = w.content;
    b["summary"] = "r" + w.token;
    b["category"] = "cat" + std::to_string(range(0, 3));
    b["priority"] = range(0, 10);
    b["importance"] = range(1, 10);
    b["keywords"] = json::array{json::value(w.token)};
    // The check accepts an overwriting version as a replace only if its source starts with "upd-",
    // so this prefix must stay in step with it.
    b["source"] = "upd-" + w.token;
    Answer a = co_await client_.send(http::verb::put, "/api/v1/memories/" + id, json::serialize(b));
    if (!expect("replace", a, 200)) co_return;
    // Compared byte for byte, so field order and the closing newline are part of what is tested.
    if (a.body != R"({"memory_id":")" + id + R"(","status":"updated"})" + "\n") {
      sh_.fail("replace: wrong answer " + shortText(a.body));
      co_return;
    }
    w.wallStart = a.wallStart;
    w.wallEnd = a.wallEnd;
    sh_.writes.push_back(std::move(w));
  }

  asio::awaitable<void> remove() {
    std::string id = pickId();
    if (id.empty()) co_return co_await intake();
    // Two workers may pick the same id, and both are held to status 200: a repeated delete must be
    // answered like the first.
    Answer a = co_await client_.send(http::verb::delete_, "/api/v1/memories/" + id, "");
    if (!expect("delete", a, 200)) co_return;
    if (a.body != R"({"memory_id":")" + id + R"(","status":"deleted"})" + "\n") {
      sh_.fail("delete: wrong answer " + shortText(a.body));
      co_return;
    }
    sh_.writes.push_back(Write{Write::Kind::Delete, user_, id, "", "", a.wallStart, a.wallEnd});
    // Done after the answer, so others can still pick the id meanwhile. A listing that was already
    // under way may also teach it again; a later read that finds it gone drops it.
    sh_.forget(user_, id);
  }

  asio::awaitable<void> consolidate() {
    json::object b;
    b["user_id"] = user_;
    Answer a =
        co_await client_.send(http::verb::post, "/api/v1/memories/consolidate", json::serialize(b));
    if (!expect("consolidate", a, 200)) co_return;
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || !v->as_object().contains("merged") ||
        !v->as_object().at("merged").is_int64()) {
      sh_.fail("consolidate: malformed answer " + shortText(a.body));
      co_return;
    }
    int64_t merged = v->as_object().at("merged").as_int64();
    // Rebuilds the complete expected body around the parsed count, so everything but that number
    // is compared exactly.
    std::string want = R"({"merged":)" + std::to_string(merged) +
                       R"(,"message":"记忆整理完成","status":"consolidated","user_id":")" + user_ +
                       "\"}\n";
    if (a.body != want) sh_.fail("consolidate: wrong answer " + shortText(a.body));
    // Summed over the run, then compared with the number of rows the audit saw deleted by
    // consolidating transactions.
    sh_.consolidationsMerged += merged;
  }

  asio::awaitable<void> recall() {
    json::object b;
    b["user_id"] = user_;
    // A single random letter as query text. Which memories match depends on the other workers at
    // that moment, so only the shape of the answer is checked.
    b["query_text"] = std::string(1, static_cast<char>('a' + range(0, 25)));
    b["limit"] = 5;
    Answer a =
        co_await client_.send(http::verb::post, "/api/v1/memories/query", json::serialize(b));
    if (!expect("recall", a, 200)) co_return;
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || !v->as_object().contains("memories"))
      sh_.fail("recall: malformed answer " + shortText(a.body));
  }

  // Listings teach the workers the ids of memories others stored.
  asio::awaitable<void> list() {
    Answer a = co_await client_.send(http::verb::get,
                                     "/api/v1/memories?user_id=" + user_ + "&limit=20", "");
    if (!expect("list", a, 200)) co_return;
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || !v->as_object().contains("memories") ||
        !v->as_object().at("memories").is_array()) {
      sh_.fail("list: malformed answer " + shortText(a.body));
      co_return;
    }
    for (const auto& m : v->as_object().at("memories").as_array()) {
      if (m.is_object()) sh_.learn(user_, str(m.as_object(), "id"));
    }
  }

  asio::awaitable<void> read() {
    std::string id = pickId();
    if (id.empty()) co_return co_await list();
    Answer a = co_await client_.send(http::verb::get, "/api/v1/memories/" + id, "");
    // Does not go through expect, which allows one status only: here both 200 and 404 can be
    // right. The answer therefore has to be counted here.
    ++sh_.answers;
    bool gone = a.transportOk && a.status == 404 && a.body == "{\"error\":\"记忆不存在\"}\n";
    bool found =
        a.transportOk && a.status == 200 && a.body.starts_with("{\"memory\":{\"id\":\"" + id);
    if (gone || found) {
      ++sh_.okCounts[gone ? "read (gone)" : "read"];
      // Dropping dead ids keeps later replaces, deletes and reads aimed mostly at memories that
      // still exist.
      if (gone) sh_.forget(user_, id);
    } else {
      sh_.fail("read: " + (a.transportOk ? std::to_string(a.status) + " " + shortText(a.body)
                                         : a.transportError));
    }
  }

  int index_;
  asio::any_io_executor ex_;
  const Options& opt_;
  Shared& sh_;
  Client client_;
  std::mt19937_64 rng_;
  std::string user_;
  long seq_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The audit: every committed row version and deletion of memory_entries, in commit order per row.

const char* kAuditSetup = R"(
CREATE TABLE scale_audit (at bigserial PRIMARY KEY, txid bigint NOT NULL, op char(1) NOT NULL,
  id uuid NOT NULL, user_id text, content text, keywords text, source text,
  ts timestamptz NOT NULL DEFAULT clock_timestamp());
CREATE FUNCTION scale_audit_row() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    INSERT INTO scale_audit (txid, op, id, user_id, content, keywords, source)
      VALUES (txid_current(), 'D', OLD.id, OLD.user_id, OLD.content, OLD.keywords, OLD.source);
    RETURN OLD;
  END IF;
  INSERT INTO scale_audit (txid, op, id, user_id, content, keywords, source)
    VALUES (txid_current(), left(TG_OP, 1), NEW.id, NEW.user_id, NEW.content, NEW.keywords,
            NEW.source);
  RETURN NEW;
END $$;
CREATE TRIGGER scale_audit_row AFTER INSERT OR UPDATE OR DELETE ON memory_entries
  FOR EACH ROW EXECUTE FUNCTION scale_audit_row();
)";

// One audit row. `op` is the first letter of the trigger operation: I, U or D. For a D the other
// fields hold the row as it was before the deletion.
struct Event {
  long at;
  // Ties together the rows changed by one transaction; this is how a deletion is matched with the
  // survivor that absorbed the memory.
  long txid;
  char op;
  std::string id, user, content, source;
  std::set<std::string> keywords;
  int64_t micros;  // wall clock
};

// Null, unparsable or non-array text gives an empty set, and elements that are not strings are
// skipped. A token in such a column then counts as not held, so damaged keywords surface as a
// failed write.
std::set<std::string> keywordSet(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text) return out;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& k : v.as_array())
    if (k.is_string()) out.emplace(k.as_string());
  return out;
}

int usage() {
  std::cerr << "usage: scale_driver --port P --db CONNINFO [--label NAME] [--seconds N] "
               "[--workers N] [--users N] [--families N] [--deadline S] [--results FILE]\n"
               "       scale_driver --db CONNINFO --setup   (installs the audit trigger)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool setupOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves `i` past it, so the loop does not read a value as an
    // option. At the end of the line it gives an empty string, which for --port or --db ends in
    // the usage text.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port")
      opt.port = next();
    else if (a == "--db")
      opt.dbConn = next();
    else if (a == "--label")
      opt.label = next();
    else if (a == "--seconds")
      opt.seconds = std::stoi(next());
    else if (a == "--workers")
      opt.workers = std::stoi(next());
    else if (a == "--users")
      opt.users = std::stoi(next());
    else if (a == "--families")
      opt.families = std::stoi(next());
    else if (a == "--deadline")
      opt.deadlineSeconds = std::stoi(next());
    else if (a == "--results")
      opt.results = next();
    else if (a == "--setup")
      setupOnly = true;
    else
      return usage();
  }
  if (opt.dbConn.empty() || (!setupOnly && opt.port.empty())) return usage();
  if (setupOnly) {
    // The statements go in one PQexec call, which PostgreSQL runs as one transaction, so a failure
    // leaves nothing half installed. Running set-up twice fails, because the table already exists.
    PgResult r = sql(opt.dbConn, kAuditSetup);
    if (!r.ok) std::cerr << "audit set-up failed: " << r.error;
    return r.ok ? 0 : 1;
  }

  // ---- Load.
  Shared sh;
  asio::io_context io(1);
  // Held by pointer so that a worker keeps its address when the vector grows: its coroutine uses
  // `this` until it ends.
  std::vector<std::unique_ptr<Worker>> workers;
  int running = 0;
  for (int i = 0; i < opt.workers; ++i) {
    workers.push_back(std::make_unique<Worker>(i, io.get_executor(), opt, sh));
    ++running;
    // An exception ends only its own worker and becomes a failure of the run; rethrown out of the
    // handler it would leave io.run() and cut off the others.
    asio::co_spawn(io, workers.back()->run(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          sh.fail(std::string("worker crashed: ") + x.what());
        }
      }
      --running;
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  // A thread of its own, because this one is about to be busy inside io.run().
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
    sh.stop = true;
  });
  io.run();  // ends when every worker has finished its last request
  // If all workers end early, this still waits out the configured time; destroying a thread that
  // was not joined would terminate the program.
  stopper.join();
  // Covers the answers awaited after the stop flag was set, so the rate in the report is taken
  // over the real duration.
  double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The access counts of the last reads land on their own.
  std::this_thread::sleep_for(1s);

  // ---- Check.
  PgResult audit = sql(opt.dbConn,
                       "SELECT at, txid, op, id::text, user_id, content, keywords, source, "
                       "(extract(epoch from ts) * 1000000)::bigint FROM scale_audit ORDER BY at");
  PgResult final = sql(opt.dbConn,
                       "SELECT id::text, user_id, content, keywords FROM memory_entries WHERE "
                       "user_id LIKE 'scale-u%'");
  // Outcomes of tracing the writes. `lost`, `overwritten` and `dropped` are anomalies and come
  // with a failure message; `replacedLater`, `deletedLater` and `present` are legitimate ends.
  long lost = 0, overwritten = 0, dropped = 0, replacedLater = 0, deletedLater = 0, present = 0;
  long replaceOfGone = 0, storedTwice = 0, consolidationDeletes = 0, maxRows = 0;
  // Without both results nothing can be traced. The counters then stay at zero, and it is this
  // failure that keeps the run from passing.
  if (!audit.ok || !final.ok) {
    sh.fail("cannot read the database: " + audit.error + final.error);
  } else {
    std::vector<Event> events;
    for (const auto& r : audit.rows) {
      // Follows the column order of the query, not that of the struct: source is column 7 and
      // keywords column 6. Only columns declared NOT NULL are read without a fallback.
      events.push_back(Event{std::stol(*r[0]), std::stol(*r[1]), (*r[2])[0], *r[3],
                             r[4].value_or(""), r[5].value_or(""), r[7].value_or(""),
                             keywordSet(r[6]), std::stoll(r[8].value_or("0"))});
    }
    // Transactions of consolidation: they stamp a survivor "consolidated".
    std::map<long, size_t> consolidationTx;  // transaction -> the survivor's new version
    // Keeps one survivor per transaction, so the tracing below relies on a consolidating
    // transaction merging into a single memory.
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].op == 'U' && events[i].source == "consolidated")
        consolidationTx[events[i].txid] = i;
    std::map<std::string, std::vector<size_t>> byRow;  // event positions per row, in order
    std::map<std::string, std::vector<size_t>> byToken;
    for (size_t i = 0; i < events.size(); ++i) {
      byRow[events[i].id].push_back(i);
      // A deletion is not listed as holding its tokens: the version it removed was listed when it
      // was written, and tracing has to start from a stored version.
      if (events[i].op == 'D') {
        if (consolidationTx.count(events[i].txid)) ++consolidationDeletes;
        continue;
      }
      for (const std::string& k : events[i].keywords) byToken[k].push_back(i);
    }
    // Points into `final.rows`, which must not change while this map is in use.
    std::map<std::string, const std::vector<std::optional<std::string>>*> rows;
    std::set<std::string> finalTokens;
    std::map<std::string, long> perUser;
    for (const auto& r : final.rows) {
      rows[*r[0]] = &r;
      for (const std::string& k : keywordSet(r[3])) finalTokens.insert(k);
      maxRows = std::max(maxRows, ++perUser[*r[1]]);
    }
    std::set<std::string> acknowledgedDeletes;
    std::set<std::string> replaceTokens;
    // Collected before the tracing starts, because the write that removed a token may stand
    // anywhere in the list.
    for (const Write& w : sh.writes) {
      if (w.kind == Write::Kind::Delete) acknowledgedDeletes.insert(w.id);
      if (w.kind == Write::Kind::Replace) replaceTokens.insert(w.token);
    }

    for (const Write& w : sh.writes) {
      if (w.kind == Write::Kind::Delete) {
        if (rows.count(w.id)) {
          ++lost;
          sh.fail("acknowledged delete of " + w.id + ": the memory is still there");
        }
        continue;
      }
      const char* what = w.kind == Write::Kind::Intake ? "intake" : "replace";
      auto stored = byToken.find(w.token);
      if (stored == byToken.end()) {
        // A replace of a memory already gone stores nothing, and says "updated" all the same.
        bool gone = false;
        if (w.kind == Write::Kind::Replace) {
          // Compares the database's clock with the driver's, so both need to agree. With an answer
          // complete at 1500, a deletion at 1000 explains the missing token, while one at 1600
          // does not and the write counts as lost.
          for (size_t i : byRow[w.id])
            if (events[i].op == 'D' && events[i].micros <= w.wallEnd) gone = true;
        }
        if (gone) {
          ++replaceOfGone;
        } else {
          ++lost;
          sh.fail(std::string(what) + " " + w.token + " answered " +
                  (w.kind == Write::Kind::Intake ? "201" : "200") + " but was never stored");
        }
        continue;
      }
      // Any row will do, not just the one written to: merges and consolidation may have moved the
      // token to another memory.
      if (finalTokens.count(w.token)) {
        ++present;
        continue;
      }
      // Gone by the end: follow the token from the version that first held it, from each
      // version of its row to the next, and across a consolidation to the survivor that took it
      // over. What removed it must be a replace (which sets the keywords) or a client's delete.
      size_t at = stored->second.front();
      while (true) {
        const Event& held = events[at];
        const auto& history = byRow[held.id];
        auto pos = std::find(history.begin(), history.end(), at);
        // The last audited version holds the token, yet the final table does not, so no audited
        // change explains the loss.
        if (pos + 1 == history.end()) {
          ++lost;
          sh.fail(std::string(what) + " " + w.token + ": last held by " + held.id +
                  ", which is stored without it");
          break;
        }
        const Event& after = events[*(pos + 1)];
        // An update that kept the token, such as an intake merged into this memory, settles
        // nothing; go on from the new version.
        if (after.op == 'U' && after.keywords.count(w.token)) {
          at = *(pos + 1);
          continue;
        }
        if (after.op == 'U') {
          bool byReplace = false;
          // A replace needs two signs: a keyword recorded for an acknowledged replace and the
          // "upd-" source. The keyword alone would not do, since a later merge can carry a
          // replace's token along while losing this one.
          for (const std::string& k : after.keywords) byReplace |= replaceTokens.count(k) > 0;
          if (byReplace && after.source.starts_with("upd-")) {
            ++replacedLater;
          } else {
            ++overwritten;
            sh.fail(std::string(what) + " " + w.token + " on " + held.id +
                    " overwritten by a write with source '" + after.source + "'");
          }
          break;
        }
        if (consolidationTx.count(after.txid)) {
          // The survivor's version written in the same transaction.
          size_t survivor = consolidationTx.at(after.txid);
          // Example: a transaction deletes A, which held t1x5, and writes B with the keywords of
          // both. The trace jumps to that version of B and goes on through B's history, where a
          // later replace or delete may end it.
          if (events[survivor].keywords.count(w.token)) {
            at = survivor;
            continue;
          }
          ++dropped;
          sh.fail(std::string(what) + " " + w.token + " on " + held.id +
                  " deleted by a consolidation that did not carry it over");
        } else if (acknowledgedDeletes.count(held.id)) {
          // Matched by memory id alone; the time of the delete is not compared.
          ++deletedLater;
        } else {
          ++lost;
          sh.fail(std::string(what) + " " + w.token + " on " + held.id +
                  " deleted by nobody's acknowledged delete");
        }
        break;
      }
    }

    // No intake family stored twice for one user.
    std::map<std::string, long> families;
    for (const auto& r : final.rows) {
      const std::string& content = *r[2];
      if (!content.starts_with("intake-f")) continue;
      // The key joins user and family, such as "scale-u1 intake-f2", since different users may
      // each hold the same family.
      std::string family = *r[1] + " " + content.substr(0, content.find(' '));
      // Testing for exactly 2 reports a family once per user, however many copies there are.
      if (++families[family] == 2) {
        ++storedTwice;
        sh.fail("near-duplicates stored twice: " + family);
      }
    }
    // The audit is not filtered by user, so this holds only if nobody but this driver consolidates
    // on the database after set-up.
    if (consolidationDeletes != sh.consolidationsMerged) {
      sh.fail("consolidations answered " + std::to_string(sh.consolidationsMerged) +
              " merges, the database saw " + std::to_string(consolidationDeletes));
    }
    if (maxRows >= 100) sh.fail("a user reached 100 memories: intake's window no longer sees all");
  }

  // ---- Summary.
  long writes = static_cast<long>(sh.writes.size());
  std::ostringstream out;
  char line[300];
  // The verdict rests on the failure list alone, so a new check has to call fail() to have any
  // effect on it.
  out << "## " << opt.label << ": " << (sh.failures.empty() ? "PASS" : "FAIL") << "\n\n";
  std::snprintf(line, sizeof line,
                "Load: %d clients, %d users, %d intake families per user, %.1f s; %ld answers "
                "(%.0f/s)\n\n",
                opt.workers, opt.users, opt.families, loadSeconds, sh.answers,
                static_cast<double>(sh.answers) / loadSeconds);
  out << line;
  out << "Answers by operation:";
  for (const auto& [op, n] : sh.okCounts) out << " " << op << " " << n << ";";
  out << "\n\n";
  out << "Acknowledged writes: " << writes
      << " (merges done by consolidation: " << sh.consolidationsMerged << ")\n";
  out << "Accounted for: " << present << " present at the end, " << replacedLater
      << " replaced by a later acknowledged replace, " << deletedLater
      << " deleted by a later acknowledged delete, " << replaceOfGone
      << " replaces of a memory already gone\n";
  out << "Anomalies: " << (lost + overwritten + dropped + storedTwice) << " (never stored or lost "
      << lost << ", overwritten " << overwritten << ", dropped by consolidation " << dropped
      << ", near-duplicates stored twice " << storedTwice << ")\n";
  out << "Most memories of one user at the end: " << maxRows << "\n";
  out << "Failures: " << sh.failures.size() << "\n";
  for (const auto& f : sh.failures) out << "- " << f << "\n";
  out << "\n";
  std::cout << out.str();
  if (!opt.results.empty()) {
    // Appends, so the reports of several runs can gather in one file, told apart by their labels.
    std::ofstream f(opt.results, std::ios::app);
    f << out.str();
  }
  // 0 for a pass and 1 for a failed run; usage() returns 2, so a script can tell a wrong call from
  // a failed check.
  return sh.failures.empty() ? 0 : 1;
}

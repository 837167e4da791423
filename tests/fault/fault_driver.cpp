// Fault driver: keeps a steady mixed load on a running service, breaks its PostgreSQL in turn
// (immediate stop for a while, termination of the service's backends, quick restart), measures
// how fast the service heals, and finally checks in the database that every acknowledged write is
// there exactly as acknowledged.
//
// Each load worker is one logical client on its own keep-alive connection with its own user id,
// so every memory is written by one client in sequence. A write whose answer was an error or never
// came leaves its memory in an unknown state: that memory is not written again and not checked.
//
// Usage: see --help (scripts/fault.sh drives it).

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using quillery::load::Answer;
using quillery::load::Client;
using quillery::load::nowNs;
using quillery::load::parseJsonLine;
using quillery::load::PgResult;
using quillery::load::shortText;
using quillery::load::sql;

// Runs load workers and a health poller as coroutines on one io thread, while main breaks
// PostgreSQL and times the recovery. Workers compare answers with the state they expect and record
// acknowledged writes in their own WorkerLog; counters, failures and recovery marks go through the
// common Shared object. Main resets the marks after a fault, waits for them to fill, and lets the
// load settle before the next one. Once the load has stopped and the io thread is joined, main
// reads the logs without locks, compares them with the tables and prints a report. One recorded
// failure makes the run fail.
const std::string kNotReady = "记忆系统未就绪: 数据库连接不可用，正在后台重试连接";
const std::string kHealthOk = R"({"status":"ok","service":"quillery"})";
const std::string kHealthDegraded = R"({"status":"degraded","service":"quillery"})";

// Filled from the command line. The port, the database connection, the service role and the three
// commands have no default, and main prints the usage text and ends with 2 when one of them is
// empty.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string dbConn;  // superuser connection to the service's database
  std::string serviceRole;
  std::string stopImmediateCmd, stopFastCmd, startCmd;
  int rounds = 1;
  // The check that an outage was noticed applies when this exceeds reconnectInterval + 1. With the
  // defaults 40 > 31 holds; an outage of 31 would switch the check off.
  int outageSeconds = 40;
  int workers = 8;
  int warmupSeconds = 5;
  int settleSeconds = 5;
  // The client's time limit for one request. Running past it counts as a hang and fails the run,
  // and main also uses it to decide how long to wait for the workers at the end.
  int deadlineSeconds = 60;
  int recoveryLimitSeconds = 35;  // one reconnect interval plus a margin
  int pauseMs = 15;               // between two requests of one worker
  int reconnectInterval = 30;     // the service's background check period
  bool tamper = false;            // self-test: spoil two rows before the check, expect failures
  // Faults are injected in this order in every round. A name listed twice is injected twice.
  std::string faults = "stop,terminate,restart";
  std::string results;
};

double secondsSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// ---------------------------------------------------------------------------------------------
// Shared bookkeeping (workers run on one io thread; the orchestrator reads it from main).

struct Shared {
  // Guards failures, errorKinds, okCounts, the plain counters and clientErrors while the load
  // runs. It is not recursive, so code that holds it must not call fail, errorKind or ok.
  std::mutex mu;
  std::vector<std::string> failures;             // anything that makes the run fail
  std::map<std::string, long> errorKinds;        // expected error answers, by kind
  std::map<std::string, long> okCounts;          // successful answers, by operation
  long acknowledgedWrites = 0;
  long hangs = 0;
  long lateErrors = 0;

  // Recovery watch: set by the orchestrator, filled by workers and the health poller.
  std::atomic<int64_t> watchFrom{INT64_MAX};  // steady ns; successes before it do not count
  // Steady-clock time of the first success after PostgreSQL came back, with 0 meaning none yet.
  std::atomic<int64_t> firstWrite{0}, firstRead{0}, firstHealthOk{0};
  std::atomic<int64_t> lateFrom{INT64_MAX};   // errors after this are late (service healed)
  std::atomic<long> healthDegraded{0}, healthOk{0};
  std::atomic<long> notReadyAnswers{0};
  std::atomic<bool> stop{false};

  // For the readiness check: every health poll, and every error answer other than not-ready.
  struct Poll {
    // Both ends of the poll are kept because an answer describes the service at some moment
    // between them. The not-ready check uses whichever end gives the narrower window.
    int64_t sent, received;
    bool ok;
  };
  std::vector<Poll> polls;  // written by the poller only, read after the load has stopped
  struct ClientError {
    int64_t start, end;
    std::string what;
  };
  std::vector<ClientError> clientErrors;  // under mu

  // Keeps the first 200 messages, then adds one line saying that more were dropped, so the list
  // stops at 201 entries however badly a run goes. The verdict needs only to know whether the list
  // is empty.
  void fail(std::string s) {
    std::lock_guard lock(mu);
    if (failures.size() < 200) failures.push_back(std::move(s));
    else if (failures.size() == 200) failures.push_back("... more failures not shown");
  }
  void errorKind(const std::string& k) {
    std::lock_guard lock(mu);
    ++errorKinds[k];
  }
  // The write flag adds to the acknowledged total in the report. Maintenance passes false although
  // it writes, because its rows are not compared at the end.
  void ok(const std::string& op, bool write) {
    std::lock_guard lock(mu);
    ++okCounts[op];
    if (write) ++acknowledgedWrites;
  }
};

// Stores the current time in the slot if the watch is on and the slot is still 0. The
// compare-exchange makes the first success win, and later ones leave the value alone.
void markFirst(std::atomic<int64_t>& slot, const Shared& sh) {
  int64_t t = nowNs();
  if (t < sh.watchFrom.load()) return;
  int64_t expected = 0;
  slot.compare_exchange_strong(expected, t);
}

// ---------------------------------------------------------------------------------------------
// Expected state of what a worker wrote.

struct Memory {
  // The state the service has acknowledged, with its defaults and limits already applied, so it
  // can be compared field by field with an answer or a row.
  std::string id, userId, content, summary, category, sessionId, source;
  int64_t priority = 0, importance = 0;
  std::vector<std::string> keywords;
  // A memory starts as Live and moves to Deleted on an acknowledged delete, or to Unknown when the
  // outcome of a write is in doubt. Nothing leads back from Unknown, and workers pick only Live or
  // Deleted ids, so a doubtful memory is left alone from then on.
  enum class State { Live, Deleted, Unknown } state = State::Live;
};

struct Thinking {
  std::string id, userId, content, toolCalls;
  int64_t toolCallCount = 0, contentLength = 0;
};

struct WorkerLog {
  // Keyed by the id the service returned. Workers hold references to entries across a co_await,
  // which works because std::map does not move its elements on insertion.
  std::map<std::string, Memory> memories;
  std::vector<Thinking> thinking;
  // These counts limit how many rows with an unknown id the final check accepts. Every create
  // without a usable acknowledgement has to add one, or its row could be taken for a surplus one.
  long unknownCreates = 0;  // creates whose answer was an error: maybe stored, maybe not
  long unknownThinking = 0;
};

// ---------------------------------------------------------------------------------------------
// Answer checks.

std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  // The marker starts with a control character that the load does not send, so a missing or
  // non-string field differs from every expected text, the empty one included.
  if (it == o.end() || !it->value().is_string()) return "\x01<missing>";
  return std::string(it->value().as_string());
}

int64_t num(const json::object& o, const char* key) {
  auto it = o.find(key);
  // INT64_MIN lies outside every number the load sends. A value written as 5.0 parses as a double
  // and gets it too, so a number that changes its JSON type shows up as a difference.
  if (it == o.end() || !it->value().is_int64()) return INT64_MIN;
  return it->value().as_int64();
}

// Keeps the order of the list, which makes the later comparison sensitive to order. A value that
// is no array, such as null, gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> keywordsOf(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v.as_array())
      if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

// Differences between a memory record (answer or row) and the expected state; empty when equal.
std::string diffMemory(const Memory& want, const std::string& id, const std::string& userId,
                       const std::string& content, const std::string& summary,
                       const std::string& category, int64_t priority, int64_t importance,
                       const std::vector<std::string>& keywords, const std::string& sessionId,
                       const std::string& source) {
  std::string d;
  // Collects every differing field instead of stopping at the first, so one failure line names
  // them all, for example "summary differs; priority differs; ". The generic parameters let it
  // take texts, numbers and lists.
  auto cmp = [&](const char* name, const auto& a, const auto& b) {
    if (a != b) d += std::string(name) + " differs; ";
  };
  cmp("id", want.id, id);
  cmp("user_id", want.userId, userId);
  cmp("content", want.content, content);
  cmp("summary", want.summary, summary);
  cmp("category", want.category, category);
  cmp("priority", want.priority, priority);
  cmp("importance", want.importance, importance);
  cmp("keywords", want.keywords, keywords);
  cmp("session_id", want.sessionId, sessionId);
  cmp("source", want.source, source);
  return d;
}

// Missing fields turn into the markers of str and num and so count as differences. A record
// without keywords is read as one with an empty list.
std::string diffMemoryJson(const Memory& want, const json::object& m) {
  return diffMemory(want, str(m, "id"), str(m, "user_id"), str(m, "content"), str(m, "summary"),
                    str(m, "category"), num(m, "priority"), num(m, "importance"),
                    m.contains("keywords") ? keywordsOf(m.at("keywords")) : std::vector<std::string>{},
                    str(m, "session_id"), str(m, "source"));
}

// ---------------------------------------------------------------------------------------------
// Load worker.

class Worker {
 public:
  // Every worker has its own user id and connection, so no two workers write the same memory. The
  // generator is seeded from the index and the clock, so workers differ from each other and runs
  // do not repeat.
  Worker(int index, asio::any_io_executor ex, const Options& opt, Shared& sh, WorkerLog& log)
      : index_(index), ex_(ex), opt_(opt), sh_(sh), log_(log),
        client_(ex, opt.host, opt.port, opt.deadlineSeconds),
        rng_(0x5eed0000u + static_cast<unsigned>(index) * 7919u + static_cast<unsigned>(nowNs())) {
    userId_ = "fault-u" + std::to_string(index);
  }

  asio::awaitable<void> run() {
    asio::steady_timer pause(ex_);
    // The flag is looked at between operations only. A request under way when the load stops is
    // still answered and recorded, which keeps the log complete for the final check.
    while (!sh_.stop.load()) {
      // The limits are cumulative, so a share is the distance to the limit before it: 24 of 100
      // picks create, 38 - 24 = 14 update, 7 delete and 17 read. A new operation has to shift the
      // limits after it.
      int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
      if (pick < 24) co_await create();
      else if (pick < 38) co_await update();
      else if (pick < 45) co_await remove();
      else if (pick < 62) co_await read();
      else if (pick < 69) co_await list();
      else if (pick < 75) co_await recall();
      else if (pick < 86) co_await thinkingCreate();
      else if (pick < 90) co_await thinkingList();
      else if (pick < 93) co_await categories();
      else if (pick < 97) co_await maintenance();
      else co_await health();
      pause.expires_after(std::chrono::milliseconds(opt_.pauseMs));
      boost::system::error_code ec;
      // The error goes into ec so that a cancelled timer does not throw and end the worker.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  std::string token(size_t n) {
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[std::uniform_int_distribution<int>(0, 61)(rng_)];
    return s;
  }
  // Texts unlike every other: a long random tail keeps any two below the merge threshold.
  std::string text() {
    static const char* cjk[] = {"记忆", "数据", "测试", "恢复", "故障", "连接"};
    // Gives texts such as "w0.1 " followed by a Chinese word and 48 random characters. The worker
    // index and the running number make each text unique, which the search for rows stored twice
    // relies on. The leading "w" matters too: the final check finds thinking logs by "think w%".
    return "w" + std::to_string(index_) + "." + std::to_string(++seq_) + " " +
           cjk[std::uniform_int_distribution<int>(0, 5)(rng_)] + " " + token(48);
  }
  std::vector<std::string> keywords() {
    std::vector<std::string> k;
    int n = std::uniform_int_distribution<int>(0, 3)(rng_);
    // Uses the number of the latest text without advancing it, so callers make the content first
    // and the keywords share its number. Zero to three are made, so empty lists are covered as
    // well.
    for (int i = 0; i < n; ++i) k.push_back("k" + std::to_string(seq_) + "-" + token(6));
    return k;
  }
  // Multi-statement passes under faults, on a user of their own (merges there are not tracked):
  // near-duplicate intake, consolidation and decay.
  asio::awaitable<void> maintenance() {
    // The name must not begin with "fault-u". The final check selects memories by that prefix, and
    // these rows would otherwise count as strays.
    std::string user = "fault-m" + std::to_string(index_);
    // Of four equally likely values, 0 and 1 both create, so half of the passes supply the notes
    // that the other two work on.
    int what = std::uniform_int_distribution<int>(0, 3)(rng_);
    std::string op, target;
    json::object b;
    b["user_id"] = user;
    if (what <= 1) {
      op = "create near-duplicate";
      target = "/api/v1/memories";
      // Four topics with a two-character tail make contents that differ in a few characters at
      // most, the opposite of text().
      b["content"] = "recurring note about topic " + std::to_string(range(0, 3)) + " " + token(2);
      b["priority"] = range(0, 3);
    } else if (what == 2) {
      op = "consolidate";
      target = "/api/v1/memories/consolidate";
    } else {
      op = "decay";
      target = "/api/v1/memories/decay";
    }
    std::string body = json::serialize(b);
    Answer a = co_await client_.send(http::verb::post, target, std::move(body));
    int want = what <= 1 ? 201 : 200;
    if (!a.transportOk || a.status != want) {
      expectedError(op, a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    std::string status = v && v->is_object() ? str(v->as_object(), "status") : "";
    if (status != (what <= 1 ? "saved" : what == 2 ? "consolidated" : "decayed"))
      co_return answerFailure(op, a, "malformed answer");
    sh_.ok(op, false);  // not tracked: merges rewrite this user's memories
  }

  int64_t range(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }

  // A random id among this worker's memories in the given state, or "".
  std::string pickId(Memory::State state) {
    // Collects pointers to the map's keys to avoid copying every id. The chosen one is copied on
    // return, so the caller does not depend on the map.
    std::vector<const std::string*> ids;
    for (const auto& [id, m] : log_.memories)
      if (m.state == state) ids.push_back(&id);
    if (ids.empty()) return "";
    return *ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng_)];
  }

  // Classifies an answer that is not the operation's success. Returns false (and records a
  // failure) when it is not an answer the service may give while its database is in trouble.
  bool expectedError(const std::string& op, const Answer& a) {
    if (!a.transportOk) {
      if (a.timedOut) {
        // fail takes the mutex itself, so it has to run before the lock below. The other way round
        // the thread would wait for itself.
        sh_.fail(op + ": no answer within " + std::to_string(opt_.deadlineSeconds) + " s");
        std::lock_guard lock(sh_.mu);
        ++sh_.hangs;
      } else {
        sh_.fail(op + ": connection failed: " + a.transportError);
      }
      return false;
    }
    auto v = parseJsonLine(a.body);
    // The one error form accepted during a fault is a 500 with a JSON object that has a single
    // member, a string named error. Any other status or body fails the run, even in the middle of
    // an outage.
    bool envelope = a.status == 500 && a.contentType == "application/json" && v && v->is_object() &&
                    v->as_object().size() == 1 && v->as_object().contains("error") &&
                    v->as_object().at("error").is_string();
    if (!envelope) {
      sh_.fail(op + ": unexpected answer " + std::to_string(a.status) + " [" + a.contentType +
               "] " + shortText(a.body));
      return false;
    }
    std::string msg(v->as_object().at("error").as_string());
    std::string kind;
    // Compared as a whole before the text is cut, because the not-ready message contains ": "
    // itself and would otherwise be filed under its first words.
    if (msg == kNotReady) {
      kind = "500 not ready";
      ++sh_.notReadyAnswers;
    }
    else {
      // The store's own prefix (or the client's first words) names the kind.
      auto colon = msg.find(": ");
      // Cutting at the first ": " drops the changing database detail, so errors of one operation
      // add up under one key. "查询思考日志失败: ERROR: ..." is counted as "500 查询思考日志失败".
      kind = "500 " + shortText(colon == std::string::npos ? msg : msg.substr(0, colon), 60);
    }
    sh_.errorKind(op + " -> " + kind);
    if (msg != kNotReady) {
      std::lock_guard lock(sh_.mu);
      // Keeps the time span of the request, since main can decide only after the load whether the
      // error fell into a period in which not-ready was the one permitted answer.
      sh_.clientErrors.push_back({a.start, a.end, op + ": " + shortText(msg, 80)});
    }
    // Late errors are counted for the report and do not fail the run by themselves. While a fault
    // is in progress lateFrom is INT64_MAX, so nothing counts as late.
    if (nowNs() > sh_.lateFrom.load()) {
      std::lock_guard lock(sh_.mu);
      ++sh_.lateErrors;
    }
    return true;
  }

  void answerFailure(const std::string& op, const Answer& a, const std::string& why) {
    sh_.fail(op + ": " + why + ": " + std::to_string(a.status) + " " + shortText(a.body));
  }

  asio::awaitable<void> create() {
    // Two versions are built side by side: m is what the service should store, b is what is sent.
    // They differ where a field is left out or out of range and the service is expected to supply
    // a default or a limit.
    Memory m;
    m.userId = userId_;
    m.content = text();
    m.summary = std::uniform_int_distribution<int>(0, 1)(rng_) ? "s " + token(8) : "";
    bool withCategory = std::uniform_int_distribution<int>(0, 1)(rng_);
    m.category = withCategory ? "cat" + std::to_string(range(0, 4)) : "knowledge";
    int64_t priority = range(-1, 12);
    // Mirrors the service's handling of priority, while the raw number goes into the request: -1
    // becomes 1, 11 and 12 become 10, and 0 stays 0.
    m.priority = priority < 0 ? 1 : (priority > 10 ? 10 : priority);
    int64_t importance = range(0, 10);
    // An importance of 0 is expected to be stored as the default 5; 1 to 10 are kept.
    m.importance = importance <= 0 ? 5 : importance;
    m.keywords = keywords();
    m.sessionId = "sess-" + token(5);
    bool withSource = std::uniform_int_distribution<int>(0, 1)(rng_);
    m.source = withSource ? "src-" + token(4) : "manual";

    json::object b;
    b["user_id"] = m.userId;
    b["content"] = m.content;
    b["summary"] = m.summary;
    if (withCategory) b["category"] = m.category;
    b["priority"] = priority;
    b["importance"] = importance;
    json::array kw;
    for (auto& k : m.keywords) kw.emplace_back(k);
    if (!m.keywords.empty()) b["keywords"] = kw;
    b["session_id"] = m.sessionId;
    if (withSource) b["source"] = m.source;

    std::string body = json::serialize(b);
    Answer a = co_await client_.send(http::verb::post, "/api/v1/memories", std::move(body));
    if (!a.transportOk || a.status != 201) {
      // The memory may have been stored although no id came back. It cannot be tracked, so it is
      // only counted, and the final check allows one unexplained row for it.
      ++log_.unknownCreates;
      expectedError("create memory", a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || str(v->as_object(), "status") != "saved" ||
        !v->as_object().contains("memory") || !v->as_object().at("memory").is_object()) {
      ++log_.unknownCreates;
      co_return answerFailure("create memory", a, "malformed 201");
    }
    const json::object& rec = v->as_object().at("memory").as_object();
    m.id = str(rec, "id");
    if (m.id.empty() || m.id[0] == '\x01') {
      ++log_.unknownCreates;
      co_return answerFailure("create memory", a, "201 without an id (merged?)");
    }
    // A difference is reported, yet the memory is still recorded below with the expected values.
    // Its id is known, so it stays part of the final check.
    if (std::string d = diffMemoryJson(m, rec); !d.empty())
      answerFailure("create memory", a, "answer differs from the request: " + d);
    log_.memories[m.id] = m;
    sh_.ok("create memory", true);
    markFirst(sh_.firstWrite, sh_);
  }

  asio::awaitable<void> update() {
    std::string id = pickId(Memory::State::Live);
    // With no live memory to change, as at the start of a run, the turn goes to a create.
    if (id.empty()) co_return co_await create();
    Memory& m = log_.memories[id];
    // Changes go into a copy, and m keeps the last acknowledged state until the exact success
    // answer arrives. The copy also carries the id, user and session, which the request leaves out
    // and the update must therefore preserve.
    Memory next = m;
    next.content = text();
    next.summary = "u " + token(6);
    next.category = "cat" + std::to_string(range(0, 4));
    // These ranges stay inside the limits, and importance starts at 1 because 0 would bring in the
    // default. The value sent is thus the value expected, with nothing to mirror as in create.
    next.priority = range(0, 10);
    next.importance = range(1, 10);
    next.keywords = keywords();
    next.source = "upd-" + token(4);
    json::object b;
    b["content"] = next.content;
    b["summary"] = next.summary;
    b["category"] = next.category;
    b["priority"] = next.priority;
    b["importance"] = next.importance;
    json::array kw;
    for (auto& k : next.keywords) kw.emplace_back(k);
    // Sent even when empty, unlike in create, because next expects the old keywords to be replaced
    // by an empty list.
    b["keywords"] = kw;
    b["source"] = next.source;
    std::string body = json::serialize(b);
    Answer a = co_await client_.send(http::verb::put, "/api/v1/memories/" + id, std::move(body));
    std::string want = R"({"memory_id":")" + id + R"(","status":"updated"})" + "\n";
    if (a.transportOk && a.status == 200) {
      if (a.body != want || a.contentType != "application/json") {
        m.state = Memory::State::Unknown;
        co_return answerFailure("update memory", a, "wrong answer");
      }
      m = next;
      sh_.ok("update memory", true);
      markFirst(sh_.firstWrite, sh_);
      co_return;
    }
    // The update may or may not have been applied, so neither the old nor the new content can be
    // demanded later. This holds for any answer but 200 and for a lost connection.
    m.state = Memory::State::Unknown;
    expectedError("update memory", a);
  }

  asio::awaitable<void> remove() {
    std::string id = pickId(Memory::State::Live);
    if (id.empty()) co_return co_await create();
    Memory& m = log_.memories[id];
    Answer a = co_await client_.send(http::verb::delete_, "/api/v1/memories/" + id, "");
    std::string want = R"({"memory_id":")" + id + R"(","status":"deleted"})" + "\n";
    if (a.transportOk && a.status == 200) {
      if (a.body != want || a.contentType != "application/json") {
        m.state = Memory::State::Unknown;
        co_return answerFailure("delete memory", a, "wrong answer");
      }
      // The entry is kept, not erased, so that read can confirm the memory stays gone and the
      // final check can look for its row.
      m.state = Memory::State::Deleted;
      sh_.ok("delete memory", true);
      markFirst(sh_.firstWrite, sh_);
      co_return;
    }
    m.state = Memory::State::Unknown;
    expectedError("delete memory", a);
  }

  // Reads one memory back: a live one must show its last acknowledged state, a deleted one must
  // stay gone.
  asio::awaitable<void> read() {
    // One read in five asks for a deleted memory. If none is in the wanted state, the turn becomes
    // a list request.
    bool deleted = std::uniform_int_distribution<int>(0, 4)(rng_) == 0;
    std::string id = pickId(deleted ? Memory::State::Deleted : Memory::State::Live);
    if (id.empty()) co_return co_await list();
    Answer a = co_await client_.send(http::verb::get, "/api/v1/memories/" + id, "");
    // Only a lost answer or a 500 is put down to the fault. Another status, such as 404 for a live
    // memory, goes on to the checks below, where it is reported as lost data.
    if (!a.transportOk || a.status == 500) {
      expectedError("read memory", a);
      co_return;
    }
    // The entry cannot have changed while the request was under way: this worker alone writes it
    // and runs one operation at a time.
    const Memory& m = log_.memories[id];
    if (deleted) {
      if (a.status != 404 || a.body != "{\"error\":\"记忆不存在\"}\n")
        co_return answerFailure("read memory", a, "deleted memory " + id + " is back");
    } else {
      auto v = parseJsonLine(a.body);
      if (a.status != 200 || !v || !v->is_object() || !v->as_object().contains("memory") ||
          !v->as_object().at("memory").is_object())
        co_return answerFailure("read memory", a, "live memory " + id + " not answered");
      if (std::string d = diffMemoryJson(m, v->as_object().at("memory").as_object()); !d.empty())
        co_return answerFailure("read memory", a, "memory " + id + " read back altered: " + d);
    }
    sh_.ok("read memory", false);
    markFirst(sh_.firstRead, sh_);
  }

  asio::awaitable<void> list() {
    Answer a = co_await client_.send(http::verb::get,
                                     "/api/v1/memories?user_id=" + userId_ + "&limit=20", "");
    if (!a.transportOk || a.status != 200) {
      expectedError("list memories", a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    // Checks the shape and the user only. The contents are left to read and to the final check,
    // since this page shows at most 20 memories.
    if (!v || !v->is_object() || str(v->as_object(), "user_id") != userId_ ||
        !v->as_object().contains("memories") || !v->as_object().at("memories").is_array())
      co_return answerFailure("list memories", a, "malformed list");
    sh_.ok("list memories", false);
    markFirst(sh_.firstRead, sh_);
  }

  asio::awaitable<void> recall() {
    json::object b;
    b["user_id"] = userId_;
    b["query_text"] = "记忆 " + token(3);
    b["limit"] = 5;
    std::string body = json::serialize(b);
    Answer a = co_await client_.send(http::verb::post, "/api/v1/memories/query", std::move(body));
    // Recall reports no store failure: it answers 200, with an empty list while the database is
    // away.
    if (!a.transportOk) {
      expectedError("recall", a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    if (a.status != 200 || !v || !v->is_object() || !v->as_object().contains("memories") ||
        !v->as_object().at("memories").is_array())
      co_return answerFailure("recall", a, "recall must always answer 200 with a list");
    // Does not mark a first read. Recall answers 200 even without a database, so it would report a
    // recovery that has not happened.
    sh_.ok("recall", false);
  }

  asio::awaitable<void> categories() {
    Answer a = co_await client_.send(http::verb::get,
                                     "/api/v1/memories/categories?user_id=" + userId_, "");
    if (!a.transportOk || a.status != 200) {
      expectedError("categories", a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || !v->as_object().contains("categories"))
      co_return answerFailure("categories", a, "malformed answer");
    sh_.ok("categories", false);
    markFirst(sh_.firstRead, sh_);
  }

  asio::awaitable<void> thinkingCreate() {
    Thinking t;
    bool withUser = std::uniform_int_distribution<int>(0, 3)(rng_) != 0;
    // One log in four leaves out the user, and the service is then expected to file it under
    // admin_admin. The final check therefore finds thinking logs by their content and not by user.
    t.userId = withUser ? userId_ : "admin_admin";
    t.content = "think " + text();
    bool withTools = std::uniform_int_distribution<int>(0, 1)(rng_);
    // The tool calls are JSON carried inside a string, so they must come back character for
    // character. When left out, "[]" is expected.
    t.toolCalls = withTools ? R"([{"name":"t)" + token(4) + R"("}])" : "[]";
    t.toolCallCount = withTools ? 1 : 0;
    // The length in bytes, not characters. "think w0.1 ", a Chinese word of 6 bytes, a space and
    // 48 random characters give 11 + 6 + 1 + 48 = 66.
    t.contentLength = static_cast<int64_t>(t.content.size());
    json::object b;
    if (withUser) b["user_id"] = t.userId;
    b["content"] = t.content;
    if (withTools) b["tool_calls"] = t.toolCalls;
    b["tool_call_count"] = t.toolCallCount;
    b["content_length"] = t.contentLength;
    std::string body = json::serialize(b);
    Answer a = co_await client_.send(http::verb::post, "/api/v1/thinking", std::move(body));
    if (!a.transportOk || a.status != 201) {
      ++log_.unknownThinking;
      expectedError("create thinking log", a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || str(v->as_object(), "status") != "saved" ||
        !v->as_object().contains("thinking") || !v->as_object().at("thinking").is_object()) {
      ++log_.unknownThinking;
      co_return answerFailure("create thinking log", a, "malformed 201");
    }
    const json::object& rec = v->as_object().at("thinking").as_object();
    t.id = str(rec, "id");
    if (t.id.empty() || t.id[0] == '\x01' || str(rec, "content") != t.content ||
        str(rec, "user_id") != t.userId || str(rec, "tool_calls") != t.toolCalls ||
        num(rec, "tool_call_count") != t.toolCallCount ||
        num(rec, "content_length") != t.contentLength) {
      // A record that differs from the request is not tracked. Counting it as unknown keeps its
      // row from also being reported as surplus.
      ++log_.unknownThinking;
      co_return answerFailure("create thinking log", a, "answer differs from the request");
    }
    log_.thinking.push_back(std::move(t));
    sh_.ok("create thinking log", true);
    markFirst(sh_.firstWrite, sh_);
  }

  asio::awaitable<void> thinkingList() {
    Answer a = co_await client_.send(http::verb::get,
                                     "/api/v1/thinking?user_id=" + userId_ + "&limit=5", "");
    if (!a.transportOk || a.status != 200) {
      expectedError("list thinking logs", a);
      co_return;
    }
    auto v = parseJsonLine(a.body);
    if (!v || !v->is_object() || !v->as_object().contains("logs"))
      co_return answerFailure("list thinking logs", a, "malformed answer");
    sh_.ok("list thinking logs", false);
    markFirst(sh_.firstRead, sh_);
  }

  // Both health bodies are accepted, as the database may be away at this moment. The recovery mark
  // is left to the poller, which asks at a steadier pace than the random mix.
  asio::awaitable<void> health() {
    Answer a = co_await client_.send(http::verb::get, "/api/v1/health", "");
    if (!a.transportOk) {
      expectedError("health", a);
      co_return;
    }
    if (a.status != 200 || a.contentType != "application/json" ||
        (a.body != kHealthOk && a.body != kHealthDegraded))
      co_return answerFailure("health", a, "wrong health answer");
    sh_.ok("health", false);
  }

  int index_;
  asio::any_io_executor ex_;
  const Options& opt_;
  Shared& sh_;
  WorkerLog& log_;
  Client client_;
  std::mt19937_64 rng_;
  std::string userId_;
  long seq_ = 0;
};

// Polls the health route every 100 ms on a connection of its own.
asio::awaitable<void> healthPoller(asio::any_io_executor ex, const Options& opt, Shared& sh) {
  // A separate connection keeps the polls from queueing behind a worker's slow request. The pause
  // starts after the answer, so the gap between two polls is the answer time plus 100 ms.
  Client client(ex, opt.host, opt.port, opt.deadlineSeconds);
  asio::steady_timer pause(ex);
  while (!sh.stop.load()) {
    Answer a = co_await client.send(http::verb::get, "/api/v1/health", "");
    if (!a.transportOk) {
      sh.fail(std::string("health poll: ") + (a.timedOut ? "no answer in time" : a.transportError));
    } else if (a.status != 200 || a.contentType != "application/json" ||
               (a.body != kHealthOk && a.body != kHealthDegraded)) {
      sh.fail("health poll: wrong answer " + std::to_string(a.status) + " " + shortText(a.body));
    } else if (a.body == kHealthOk) {
      // No lock is needed: the poller is the only writer, and main reads the list after joining
      // the io thread.
      sh.polls.push_back({a.start, a.end, true});
      ++sh.healthOk;
      markFirst(sh.firstHealthOk, sh);
    } else {
      sh.polls.push_back({a.start, a.end, false});
      ++sh.healthDegraded;
    }
    pause.expires_after(100ms);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---------------------------------------------------------------------------------------------
// The faults' commands.

bool runCommand(const std::string& cmd) {
  // Runs through the shell and blocks the calling thread until the command ends. Main is the
  // caller, so the load goes on meanwhile on the io thread. Any result but 0 counts as a failure.
  int rc = std::system(cmd.c_str());
  return rc == 0;
}

// ---------------------------------------------------------------------------------------------
// The run.

struct FaultRecord {
  // One line of the report table. The three times are seconds after PostgreSQL came back, and -1
  // says that no such success was seen within the recovery limit.
  std::string kind;
  int round = 0;
  double downSeconds = 0;   // PostgreSQL unavailable (commands included)
  double writeAfter = -1;   // seconds from PostgreSQL back to the first acknowledged write
  double readAfter = -1;
  double healthAfter = -1;  // ... to the first "ok" health answer
  long degradedPolls = 0;
  long notReady = 0;        // data answers with the not-ready error
  bool recovered = false;
  std::string note;
};

// Empty items are dropped, so "stop,,restart" gives two faults and an empty text none.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

int usage() {
  std::cerr << "usage: fault_driver --port P --db CONNINFO --service-role ROLE\n"
               "  --stop-immediate CMD --stop-fast CMD --start CMD\n"
               "  [--rounds N] [--outage S] [--workers N] [--warmup S] [--settle S]\n"
               "  [--deadline S] [--recovery-limit S] [--faults stop,terminate,restart]\n"
               "  [--reconnect-interval S] [--pause-ms MS] [--results FILE] [--tamper]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument, whatever it looks like, and moves i past it so that the loop
    // does not read it as an option. Without one the program ends with 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") opt.port = next();
    else if (a == "--host") opt.host = next();
    else if (a == "--db") opt.dbConn = next();
    else if (a == "--service-role") opt.serviceRole = next();
    else if (a == "--stop-immediate") opt.stopImmediateCmd = next();
    else if (a == "--stop-fast") opt.stopFastCmd = next();
    else if (a == "--start") opt.startCmd = next();
    else if (a == "--rounds") opt.rounds = std::stoi(next());
    else if (a == "--outage") opt.outageSeconds = std::stoi(next());
    else if (a == "--workers") opt.workers = std::stoi(next());
    else if (a == "--warmup") opt.warmupSeconds = std::stoi(next());
    else if (a == "--settle") opt.settleSeconds = std::stoi(next());
    else if (a == "--deadline") opt.deadlineSeconds = std::stoi(next());
    else if (a == "--recovery-limit") opt.recoveryLimitSeconds = std::stoi(next());
    else if (a == "--faults") opt.faults = next();
    else if (a == "--results") opt.results = next();
    else if (a == "--reconnect-interval") opt.reconnectInterval = std::stoi(next());
    else if (a == "--tamper") opt.tamper = true;
    else if (a == "--pause-ms") opt.pauseMs = std::stoi(next());
    else return usage();
  }
  if (opt.port.empty() || opt.dbConn.empty() || opt.serviceRole.empty() ||
      opt.stopImmediateCmd.empty() || opt.stopFastCmd.empty() || opt.startCmd.empty())
    return usage();

  Shared sh;
  // Sized once, before the workers start. They keep references to their entries, and a vector that
  // grew later would invalidate them.
  std::vector<WorkerLog> logs(static_cast<size_t>(opt.workers));
  asio::io_context io(1);
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<int> running{0};
  for (int i = 0; i < opt.workers; ++i) {
    // Held by pointer so that the object stays in place when the vector grows. The run coroutine
    // keeps using it through this.
    workers.push_back(std::make_unique<Worker>(i, io.get_executor(), opt, sh, logs[static_cast<size_t>(i)]));
    // Counted before the spawn, so the completion handler cannot take the count below zero. Main
    // waits for 0 at the end.
    ++running;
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
  ++running;
  // The poller is included in the running count, so main waits for it as well before it reads the
  // polls.
  asio::co_spawn(io, healthPoller(io.get_executor(), opt, sh), [&](std::exception_ptr) { --running; });
  std::thread ioThread([&] { io.run(); });

  auto t0 = Clock::now();
  auto say = [&](const std::string& s) {
    std::fprintf(stderr, "[fault %7.1fs] %s\n", secondsSince(t0, Clock::now()), s.c_str());
  };

  say("load on, warming up for " + std::to_string(opt.warmupSeconds) + " s");
  std::this_thread::sleep_for(std::chrono::seconds(opt.warmupSeconds));

  std::vector<FaultRecord> records;
  const auto faultKinds = splitList(opt.faults);
  for (int round = 1; round <= opt.rounds; ++round) {
    for (const std::string& kind : faultKinds) {
      FaultRecord rec;
      rec.kind = kind;
      rec.round = round;
      // Ends the late period of the fault before. Errors caused by the new fault would otherwise
      // be counted as late ones.
      sh.lateFrom = INT64_MAX;
      // The counters run through the whole load, so the share of this fault is the difference
      // between now and the end of its recovery wait.
      long degradedBefore = sh.healthDegraded.load();
      long notReadyBefore = sh.notReadyAnswers.load();
      auto down = Clock::now();
      if (kind == "stop") {
        say("round " + std::to_string(round) + ": stopping PostgreSQL (immediate) for " +
            std::to_string(opt.outageSeconds) + " s");
        if (!runCommand(opt.stopImmediateCmd)) sh.fail("stop (immediate) command failed");
        std::this_thread::sleep_for(std::chrono::seconds(opt.outageSeconds));
        if (!runCommand(opt.startCmd)) sh.fail("start command failed");
      } else if (kind == "terminate") {
        say("round " + std::to_string(round) + ": terminating the service's backends");
        // Selects by role, so the sessions of other roles stay up, and leaves out the session that
        // runs the query, which could not report the count if it ended itself.
        PgResult r = sql(opt.dbConn,
                         "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                         "usename = '" + opt.serviceRole + "' AND pid <> pg_backend_pid()");
        if (!r.ok) sh.fail("pg_terminate_backend failed: " + r.error);
        else rec.note = "terminated " + r.rows[0][0].value_or("?") + " backends";
      } else if (kind == "restart") {
        // Odd rounds stop fast and even rounds stop immediately, so a run needs at least two
        // rounds to cover both.
        bool immediate = round % 2 == 0;
        say("round " + std::to_string(round) + ": restarting PostgreSQL (" +
            (immediate ? "immediate" : "fast") + " stop, then start)");
        rec.note = immediate ? "immediate stop" : "fast stop";
        if (!runCommand(immediate ? opt.stopImmediateCmd : opt.stopFastCmd))
          sh.fail("stop command failed");
        if (!runCommand(opt.startCmd)) sh.fail("start command failed");
      } else {
        std::cerr << "unknown fault kind " << kind << "\n";
        return 2;
      }
      // PostgreSQL is back (pg_ctl start waits until it accepts connections).
      auto back = Clock::now();
      rec.downSeconds = secondsSince(down, back);
      int64_t backNs = nowNs();
      // The marks are cleared while the watch is still off. If watchFrom were set first, a success
      // arriving in between could be recorded and then wiped.
      sh.firstWrite = 0;
      sh.firstRead = 0;
      sh.firstHealthOk = 0;
      sh.watchFrom = backNs;
      auto limit = back + std::chrono::seconds(opt.recoveryLimitSeconds);
      // Ends as soon as a write, a read and an ok health answer have been seen, or at the limit. A
      // healthy database alone is not enough: the service has to serve again in all three ways.
      while (Clock::now() < limit &&
             (sh.firstWrite == 0 || sh.firstRead == 0 || sh.firstHealthOk == 0))
        std::this_thread::sleep_for(50ms);
      // Turns nanoseconds into seconds since the return, so a mark 1,500,000,000 ns later gives
      // 1.5. A mark of 0 means nothing was seen and gives -1.
      auto since = [&](int64_t t) { return t == 0 ? -1.0 : (t - backNs) / 1e9; };
      rec.writeAfter = since(sh.firstWrite);
      rec.readAfter = since(sh.firstRead);
      rec.healthAfter = since(sh.firstHealthOk);
      rec.recovered = sh.firstWrite && sh.firstRead && sh.firstHealthOk;
      rec.degradedPolls = sh.healthDegraded.load() - degradedBefore;
      rec.notReady = sh.notReadyAnswers.load() - notReadyBefore;
      // An outage longer than a whole check period must be noticed: health degraded and data
      // answers with the not-ready error.
      if (kind == "stop" && opt.outageSeconds > opt.reconnectInterval + 1 &&
          (rec.degradedPolls == 0 || rec.notReady == 0))
        sh.fail("stop round " + std::to_string(round) + ": an outage of " +
                std::to_string(opt.outageSeconds) +
                " s went unnoticed (no degraded health or no not-ready answer)");
      if (!rec.recovered)
        sh.fail(kind + " round " + std::to_string(round) + ": no recovery within " +
                std::to_string(opt.recoveryLimitSeconds) + " s of PostgreSQL being back");
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "  back after %.1f s down; first write +%.2f s, read +%.2f s, health ok +%.2f s",
                    rec.downSeconds, rec.writeAfter, rec.readAfter, rec.healthAfter);
      say(buf);
      // Healed: errors from now on are late ones (a second of grace for requests in flight).
      sh.lateFrom = nowNs() + 1'000'000'000;
      sh.watchFrom = INT64_MAX;
      records.push_back(rec);
      // Gives the healed service some time under load, so late errors can show before the next
      // fault begins.
      std::this_thread::sleep_for(std::chrono::seconds(opt.settleSeconds));
    }
  }

  say("stopping the load");
  sh.stop = true;
  // A request sent just before the stop may use its whole deadline, so the wait lasts 5 seconds
  // longer than that. If something still runs afterwards, the io context is stopped, because the
  // join below would otherwise not return.
  auto stopLimit = Clock::now() + std::chrono::seconds(opt.deadlineSeconds + 5);
  while (running.load() > 0 && Clock::now() < stopLimit) std::this_thread::sleep_for(50ms);
  if (running.load() > 0) {
    sh.fail("load workers did not stop (a request hangs)");
    io.stop();
  }
  ioThread.join();

  // While the store holds no pool, every data answer is the not-ready error: a request that began
  // after one "degraded" health answer and ended before a later "degraded" poll was sent (all
  // polls between degraded too) must not fail with any other error.
  long notReadyViolations = 0;
  {
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (size_t i = 0; i < sh.polls.size(); ++i) {
      if (sh.polls[i].ok) continue;
      size_t j = i;
      while (j + 1 < sh.polls.size() && !sh.polls[j + 1].ok) ++j;
      // One degraded poll gives no window, as its answer came after it was sent. Three polls sent
      // at 0, 100 and 200 ms and answered at 2, 102 and 203 give the window from 2 to 200.
      if (j > i) windows.emplace_back(sh.polls[i].received, sh.polls[j].sent);
      i = j;
    }
    for (const auto& e : sh.clientErrors)
      for (const auto& [from, to] : windows)
        if (e.start >= from && e.end <= to) {
          ++notReadyViolations;
          sh.fail("while not ready, " + e.what + " (expected the not-ready error)");
          break;
        }
  }

  // Runs after the load has ended, so no worker can overwrite the damage. The checks below should
  // then report one missing and one altered memory and the run should fail. With fewer than two
  // live memories nothing is changed.
  if (opt.tamper) {
    // Self-test of the check: lose one acknowledged memory and alter another.
    std::vector<std::string> live;
    for (const WorkerLog& log : logs)
      for (const auto& [id, m] : log.memories)
        if (m.state == Memory::State::Live) live.push_back(id);
    if (live.size() >= 2) {
      say("tampering: deleting memory " + live[0] + ", altering memory " + live[1]);
      sql(opt.dbConn, "DELETE FROM memory_entries WHERE id = '" + live[0] + "'");
      sql(opt.dbConn, "UPDATE memory_entries SET summary = summary || 'x' WHERE id = '" + live[1] + "'");
    }
  }

  // ---- Final check, straight in the database.
  say("checking every acknowledged write in the database");
  long checkedLive = 0, checkedDeleted = 0, unknown = 0, lost = 0, altered = 0, resurrected = 0;
  long thinkingChecked = 0, thinkingLost = 0, thinkingAltered = 0, unknownCreates = 0;
  long duplicated = 0, strayRows = 0;
  // Memories are found by the workers' user prefix, which leaves out the maintenance users. Rows
  // left by an earlier run would match too and count as strays, so the database should start
  // without them.
  PgResult mem = sql(opt.dbConn,
                     "SELECT id::text, user_id, content, summary, category, priority, importance, "
                     "keywords, session_id, source FROM memory_entries WHERE user_id LIKE 'fault-u%'");
  PgResult th = sql(opt.dbConn,
                    "SELECT id::text, user_id, content, tool_calls, tool_call_count, "
                    "content_length FROM thinking_logs WHERE content LIKE 'think w%'");
  if (!mem.ok || !th.ok) {
    sh.fail("final check: cannot read the database: " + mem.error + th.error);
  } else {
    // The maps hold pointers into the two results, so mem and th must stay unchanged for as long
    // as the maps are used.
    std::map<std::string, const std::vector<std::optional<std::string>>*> rows;
    for (const auto& r : mem.rows) rows[*r[0]] = &r;
    std::map<std::string, const std::vector<std::optional<std::string>>*> trows;
    for (const auto& r : th.rows) trows[*r[0]] = &r;
    // Gives NULL a text of its own, so a column that became NULL differs from an expected empty
    // text.
    auto val = [](const std::optional<std::string>& s) { return s.value_or("\x01<null>"); };
    // Every text the load sends is unique: the same text twice means a write applied twice.
    PgResult dup = sql(opt.dbConn,
                       "SELECT content FROM memory_entries WHERE user_id LIKE 'fault-u%' GROUP BY "
                       "content HAVING count(*) > 1 UNION ALL SELECT content FROM thinking_logs "
                       "WHERE content LIKE 'think w%' GROUP BY content HAVING count(*) > 1");
    if (!dup.ok) sh.fail("final check: " + dup.error);
    // The query returns a repeated text once per table, so the count is of texts and not of
    // surplus rows.
    for (const auto& r : dup.rows) {
      ++duplicated;
      sh.fail("stored twice: " + shortText(val(r[0]), 60));
    }
    std::set<std::string> known;
    for (const WorkerLog& log : logs) {
      // Includes deleted and unknown memories: their ids were once acknowledged, so a row for one
      // of them is no stray, whatever else may be wrong with it.
      for (const auto& [id, m] : log.memories) known.insert(id);
      for (const Thinking& t : log.thinking) known.insert(t.id);
    }
    for (const auto& [id, r] : rows) strayRows += !known.count(id);
    for (const auto& [id, r] : trows) strayRows += !known.count(id);
    for (const WorkerLog& log : logs) {
      unknownCreates += log.unknownCreates + log.unknownThinking;
      for (const auto& [id, m] : log.memories) {
        auto it = rows.find(id);
        // The last write may have taken effect or not, so either content is acceptable, as is a
        // missing row after a delete. Such memories are counted and not judged.
        if (m.state == Memory::State::Unknown) {
          ++unknown;
          continue;
        }
        if (m.state == Memory::State::Deleted) {
          ++checkedDeleted;
          // A row here means that an acknowledged delete was lost, for instance undone by the
          // crash and the recovery that followed.
          if (it != rows.end()) {
            ++resurrected;
            sh.fail("deleted memory " + id + " is still in the database");
          }
          continue;
        }
        ++checkedLive;
        if (it == rows.end()) {
          ++lost;
          sh.fail("acknowledged memory " + id + " is missing");
          continue;
        }
        const auto& r = *it->second;
        std::vector<std::string> kw;
        boost::system::error_code ec;
        // The column is read as JSON text and parsed back into a list. The form with an error code
        // does not throw, so a text that does not parse cannot end the check early.
        json::value kv = json::parse(val(r[7]), ec);
        if (!ec) kw = keywordsOf(kv);
        int64_t prio = r[5] ? std::stoll(*r[5]) : INT64_MIN;
        int64_t imp = r[6] ? std::stoll(*r[6]) : INT64_MIN;
        std::string d = diffMemory(m, val(r[0]), val(r[1]), val(r[2]), val(r[3]), val(r[4]), prio,
                                   imp, kw, val(r[8]), val(r[9]));
        if (!d.empty()) {
          ++altered;
          sh.fail("memory " + id + " differs from its last acknowledged state: " + d);
        }
      }
      for (const Thinking& t : log.thinking) {
        ++thinkingChecked;
        auto it = trows.find(t.id);
        if (it == trows.end()) {
          ++thinkingLost;
          sh.fail("acknowledged thinking log " + t.id + " is missing");
          continue;
        }
        const auto& r = *it->second;
        // The numbers are compared as decimal text, which avoids converting the column. A NULL
        // becomes the marker and fails the comparison.
        if (val(r[1]) != t.userId || val(r[2]) != t.content || val(r[3]) != t.toolCalls ||
            val(r[4]) != std::to_string(t.toolCallCount) ||
            val(r[5]) != std::to_string(t.contentLength)) {
          ++thinkingAltered;
          sh.fail("thinking log " + t.id + " differs from what was acknowledged");
        }
      }
    }
  }

  // ---- Summary.
  std::ostringstream out;
  // The starting values lie outside any measured time, so the first real one replaces them. Marks
  // of -1 are skipped, which keeps a fault without recovery from pulling a minimum down.
  double wMin = 1e9, wMax = -1, hMin = 1e9, hMax = -1, rMin = 1e9, rMax = -1;
  for (const auto& r : records) {
    if (r.writeAfter >= 0) wMin = std::min(wMin, r.writeAfter), wMax = std::max(wMax, r.writeAfter);
    if (r.readAfter >= 0) rMin = std::min(rMin, r.readAfter), rMax = std::max(rMax, r.readAfter);
    if (r.healthAfter >= 0) hMin = std::min(hMin, r.healthAfter), hMax = std::max(hMax, r.healthAfter);
  }
  // A row with an id no worker was told can only come from a create that was not properly
  // acknowledged. With 3 such creates, 2 stray rows are fine and 4 fail the run. This has to come
  // before pass is worked out, or the failure would not count.
  if (strayRows > unknownCreates) sh.fail("more rows stored than creates answered with an error");
  bool pass = sh.failures.empty();
  char line[400];
  out << "# Fault run: " << (pass ? "PASS" : "FAIL") << "\n\n";
  out << "Load: " << opt.workers << " clients on keep-alive connections plus a health poller; "
      << "rounds: " << opt.rounds << "; outage of the stop fault: " << opt.outageSeconds
      << " s; request deadline: " << opt.deadlineSeconds << " s; recovery limit: "
      << opt.recoveryLimitSeconds << " s after PostgreSQL is back.\n\n";
  out << "| fault | round | down (s) | first write (s) | first read (s) | health ok (s) | "
         "degraded polls | not-ready answers | note |\n|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& r : records) {
    std::snprintf(line, sizeof line, "| %s | %d | %.1f | %.2f | %.2f | %.2f | %ld | %ld | %s%s |\n",
                  r.kind.c_str(), r.round, r.downSeconds, r.writeAfter, r.readAfter, r.healthAfter,
                  r.degradedPolls, r.notReady, r.note.c_str(), r.recovered ? "" : " NOT RECOVERED");
    out << line;
  }
  out << "\nRecovery after PostgreSQL is back (min / max over all faults): first write ";
  std::snprintf(line, sizeof line, "%.2f / %.2f s, first read %.2f / %.2f s, health ok %.2f / %.2f s\n\n",
                wMin, wMax, rMin, rMax, hMin, hMax);
  out << line;
  out << "Writes acknowledged: " << sh.acknowledgedWrites << " (memories live at the end checked: "
      << checkedLive << ", deleted checked: " << checkedDeleted << ", thinking logs checked: "
      << thinkingChecked << ")\n";
  out << "Lost: " << (lost + thinkingLost) << ", altered: " << (altered + thinkingAltered)
      << ", deleted but present: " << resurrected << "\n";
  out << "Stored twice: " << duplicated << "\n";
  out << "Left unchecked (last answer an error): " << unknown << " memories, " << unknownCreates
      << " creates; rows stored by a create answered with an error: " << strayRows << "\n";

  out << "Requests without an answer within the deadline: " << sh.hangs << "\n";
  out << "Errors other than not-ready while health said degraded: " << notReadyViolations << "\n";
  out << "Error answers after the service had healed (late): " << sh.lateErrors << "\n";
  out << "Health polls: " << sh.healthOk.load() << " ok, " << sh.healthDegraded.load()
      << " degraded\n\n";
  out << "Successful answers by operation:\n\n";
  for (const auto& [k, n] : sh.okCounts) out << "- " << k << ": " << n << "\n";
  out << "\nError answers by kind (all 500 with a JSON error envelope):\n\n";
  if (sh.errorKinds.empty()) out << "- none\n";
  for (const auto& [k, n] : sh.errorKinds) out << "- " << k << ": " << n << "\n";
  out << "\nFailures: " << sh.failures.size() << "\n";
  for (const auto& f : sh.failures) out << "- " << f << "\n";

  // The report goes to standard output and the progress messages to standard error, so the two can
  // be redirected separately. The results file gets the same text.
  std::cout << out.str();
  if (!opt.results.empty()) {
    std::ofstream f(opt.results);
    f << out.str();
  }
  // 0 for a pass and 1 for a failed run; wrong arguments end with 2, so a calling script can tell
  // them apart.
  return pass ? 0 : 1;
}

// Hostile-load driver: keeps a steady legitimate mixed load on a running service (keep-alive
// clients doing recall, single reads, intake and listings, plus a health poller) while attackers,
// one kind after the other and then all together, try to make the service or its database spend
// without bound. Measures, per phase, the legitimate load's throughput, latency and errors,
// health's latency, the service's peak RSS and thread count, and PostgreSQL's CPU.
//
//   load_hostile --port P --db URL --service-pid PID --pg-pid PID [--seconds S] [--out FILE]
//                [--legit-conns N] [--phases LIST]
//
// Loopback only. It seeds the data it needs (the legitimate users through the API, the attackers'
// users straight into the database) and prints a markdown report (also written to --out). Exit
// status 0 when every target held: legitimate throughput at least half of the quiet run's, health
// p99 under 100 ms, peak RSS under 512 MiB and no legitimate request failed.
//
// The legitimate clients and the health poller run on one thread, the attackers on another: as
// clients of their own would, the attackers compete with them for the service and the machine's
// cores, not for the driver's event loop.
//
// Attacks, each run by its own clients for a phase:
//   chunk-flood   chunked bodies whose chunk extension, or trailer field, never ends
//   held-bodies   hundreds of connections each sending a maximum-size body but its last byte
//   costly-recall recalls whose pattern costs the database its length times the stored text's
//   non-readers   listings with a huge limit over large rows, asked by clients that never read
//   keywords      consolidations and recalls over memories of thousands of keywords each
//   vanishing     clients that send a costly request and reset the connection mid-statement
// A phase is `quiet`, one of these, several joined by `+` (`keywords+vanishing`), `all`, or `all-`
// and one of them (every attack but that one).

#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string db;
  int servicePid = 0;
  int pgPid = 0;
  int seconds = 20;
  int legitConns = 8;
  std::string out;
  std::string phases =
      "quiet,chunk-flood,held-bodies,costly-recall,non-readers,keywords,vanishing,all";
  // Attackers per kind.
  int floods = 8;
  int heldBodies = 200;
  int costly = 4;
  int nonReaders = 100;
  int keywordClients = 4;
  int vanishing = 8;
};

const std::vector<std::string> kAttacks = {"chunk-flood", "held-bodies", "costly-recall",
                                           "non-readers", "keywords",    "vanishing"};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---------------------------------------------------------------------------------------------
// What one phase saw.

struct PhaseStats {
  std::string name;
  double seconds = 0;
  std::vector<double> legitMs;
  long legitOk = 0;
  std::map<std::string, long> legitErrors;  // what went wrong, by kind
  std::vector<double> healthMs;
  long healthErrors = 0;
  std::map<std::string, long> attackOutcomes;  // what attackers got back, by kind
  long peakRssKiB = 0;
  long maxThreads = 0;
  double pgCpuSeconds = 0;
  double serviceCpuSeconds = 0;
};

std::vector<PhaseStats> phases;
// Index into phases; only the legitimate load's thread writes it. The attackers run on a thread of
// their own (so that their work never slows the legitimate clients' driver, only the service) and
// count what they got back apart, by phase.
std::atomic<int> current{-1};
std::atomic<int> sampledPhase{-1};
std::atomic<long> sampledRss{0}, sampledThreads{0};
std::mutex attackCountsMutex;
std::map<int, std::map<std::string, long>> attackCounts;

void legitError(const std::string& what) {
  if (current >= 0) ++phases[current].legitErrors[what];
}
void attackOutcome(const std::string& what) {
  const int phase = current;
  if (phase < 0) return;
  std::lock_guard<std::mutex> lock(attackCountsMutex);
  ++attackCounts[phase][what];
}

// ---------------------------------------------------------------------------------------------
// /proc readings.

long statusKiB(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == key + ":") {
      f >> v;
      return v;
    }
    std::getline(f, k);
  }
  return 0;
}

// utime+stime (and, with `children`, cutime+cstime) of one process, in clock ticks.
long procTicks(int pid, bool children, int* parent = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string x;
  while (rest >> x) fields.push_back(x);
  if (fields.size() < 15) return 0;
  if (parent) *parent = std::stoi(fields[1]);
  long t = std::stol(fields[11]) + std::stol(fields[12]);
  if (children) t += std::stol(fields[13]) + std::stol(fields[14]);
  return t;
}

// PostgreSQL's CPU: every live child of the postmaster plus the postmaster's own time and that of
// its children that have exited.
long pgTicks(int postmaster) {
  long total = procTicks(postmaster, true);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    int parent = 0;
    const long t = procTicks(std::stoi(name), false, &parent);
    if (parent == postmaster) total += t;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// A keep-alive client with a deadline on every exchange (Beast).

struct Reply {
  int status = 0;  // 0: no answer (connection failure or timeout)
  std::string error;
  std::string body;
  double ms = 0;
};

class Client {
 public:
  Client(asio::any_io_executor ex, const Options& opt, std::chrono::seconds deadline = 10s)
      : ex_(ex), opt_(opt), deadline_(deadline) {}

  // Name the arguments before the call: GCC 12 destroys a temporary passed to a coroutine inside a
  // co_await twice.
  asio::awaitable<Reply> send(http::verb method, const std::string& target,
                              const std::string& body) {
    Reply r;
    const auto start = Clock::now();
    boost::system::error_code ec;
    if (!stream_) {
      stream_.emplace(ex_);
      stream_->expires_after(deadline_);
      tcp::endpoint ep(asio::ip::make_address(opt_.host),
                       static_cast<unsigned short>(std::stoi(opt_.port)));
      co_await stream_->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        r.error = "connect: " + ec.message();
        stream_.reset();
        r.ms = msSince(start);
        co_return r;
      }
    }
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "hostile");
    req.keep_alive(true);
    if (method == http::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    stream_->expires_after(deadline_);
    co_await http::async_write(*stream_, req, asio::redirect_error(asio::use_awaitable, ec));
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024 * 1024);
    if (!ec) {
      co_await http::async_read(*stream_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    r.ms = msSince(start);
    if (ec) {
      r.error = ec == beast::error::timeout ? "timeout" : ec.message();
      stream_.reset();
      buffer_.clear();
      co_return r;
    }
    r.status = static_cast<int>(parser.get().result_int());
    r.body = std::move(parser.get().body());
    if (!parser.get().keep_alive()) {
      stream_.reset();
      buffer_.clear();
    }
    co_return r;
  }

 private:
  asio::any_io_executor ex_;
  const Options& opt_;
  std::chrono::seconds deadline_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string idOf(const std::string& body) {
  const std::string key = "\"id\":\"";
  size_t at = body.find(key);
  // A near-duplicate folded into a stored memory is answered with an empty id.
  if (at == std::string::npos || body.size() < at + key.size() + 37 ||
      body[at + key.size() + 36] != '"')
    return {};
  return body.substr(at + key.size(), 36);
}

// ---------------------------------------------------------------------------------------------
// Seeding.

const std::vector<std::string> kWords = {"咖啡", "茶",   "早晨", "会议", "旅行", "运动",
                                         "阅读", "音乐", "家人", "工作", "编程", "电影"};

std::string randomChinese(std::mt19937& rng, int n) {
  std::string s;
  std::uniform_int_distribution<int> cp(0x4E00, 0x9FA5);
  for (int i = 0; i < n; ++i) {
    char32_t c = static_cast<char32_t>(cp(rng));
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

bool sql(PGconn* c, const std::string& statement) {
  PGresult* r = PQexec(c, statement.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::cerr << "load_hostile: " << PQresultErrorMessage(r);
  PQclear(r);
  return ok;
}

struct Legit {
  std::vector<std::string> users;
  std::vector<std::string> ids;  // memories to read
};

asio::awaitable<bool> seedLegit(const Options& opt, Legit& legit) {
  Client c(co_await asio::this_coro::executor, opt);
  std::mt19937 rng(1);
  for (int u = 0; u < 20; ++u) legit.users.push_back("legit_" + std::to_string(u));
  for (const std::string& user : legit.users) {
    for (int i = 0; i < 40; ++i) {
      std::string kw = "[" + quote(kWords[rng() % kWords.size()]) + "," +
                       quote(kWords[rng() % kWords.size()]) + "]";
      const std::string target = "/api/v1/memories";
      const std::string body = R"({"user_id":)" + quote(user) + R"(,"content":)" +
                               quote(randomChinese(rng, 40)) + R"(,"importance":)" +
                               std::to_string(1 + rng() % 9) + R"(,"priority":1,"keywords":)" + kw +
                               "}";
      Reply r = co_await c.send(http::verb::post, target, body);
      if (r.status != 201) {
        std::cerr << "load_hostile: seeding answered " << r.status << " " << r.error << "\n";
        co_return false;
      }
      if (std::string id = idOf(r.body); !id.empty()) legit.ids.push_back(id);
    }
  }
  co_return true;
}

bool seedAttackers(const Options& opt) {
  PGconn* c = PQconnectdb(opt.db.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::cerr << "load_hostile: " << PQerrorMessage(c);
    PQfinish(c);
    return false;
  }
  const bool ok =
      sql(c, "DELETE FROM memory_entries WHERE user_id LIKE 'atk_%'") &&
      sql(c, "DELETE FROM thinking_logs WHERE user_id LIKE 'atk_%'") &&
      // One mebibyte of a single letter: a pattern of that letter ending in another costs the
      // database the pattern's length times the text's.
      sql(c,
          "INSERT INTO memory_entries (user_id, content) VALUES ('atk_costly', "
          "repeat('a', 1048576))") &&
      // 200 rows of 64 KiB, memories and thinking logs: 12.8 MB per listing.
      sql(c,
          "INSERT INTO memory_entries (user_id, content) SELECT 'atk_big', repeat('字', "
          "21845) FROM generate_series(1, 200)") &&
      sql(c,
          "INSERT INTO thinking_logs (user_id, content) SELECT 'atk_big', repeat('想', "
          "21845) FROM generate_series(1, 200)") &&
      // 200 memories of 5,000 distinct keywords each, contents unlike each other.
      sql(c,
          "INSERT INTO memory_entries (user_id, content, keywords) SELECT 'atk_kw', (SELECT "
          "string_agg(chr(19968 + abs(hashtext(g || ':' || i)) % 20000), '') FROM "
          "generate_series(1, 60) i), (SELECT '[' || string_agg('\"k' || g || '_' || i || "
          "'\"', ',') || ']' FROM generate_series(1, 5000) i) FROM generate_series(1, 200) g") &&
      sql(c, "ANALYZE memory_entries") && sql(c, "ANALYZE thinking_logs");
  PQfinish(c);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Legitimate load: the benchmark's mix (60% recall, 20% single read, 15% intake, 5% listing).

std::atomic<bool> running{true};

asio::awaitable<void> legitWorker(const Options& opt, const Legit& legit, int seed) {
  Client c(co_await asio::this_coro::executor, opt);
  std::mt19937 rng(static_cast<unsigned>(seed));
  while (running) {
    const int phase = current;
    const std::string& user = legit.users[rng() % legit.users.size()];
    const int pick = static_cast<int>(rng() % 100);
    int want = 200;
    std::string op, target, body;
    http::verb method = http::verb::post;
    if (pick < 60) {
      op = "recall";
      target = "/api/v1/memories/query";
      body = R"({"user_id":)" + quote(user) + R"(,"query_text":)" +
             quote(kWords[rng() % kWords.size()]) + R"(,"limit":10})";
    } else if (pick < 80) {
      op = "read";
      method = http::verb::get;
      target = "/api/v1/memories/" + legit.ids[rng() % legit.ids.size()];
    } else if (pick < 95) {
      op = "intake";
      want = 201;
      target = "/api/v1/memories";
      body = R"({"user_id":"legit_intake_)" + std::to_string(rng() % 50) + R"(","content":)" +
             quote(randomChinese(rng, 30)) + R"(,"keywords":[)" +
             quote(kWords[rng() % kWords.size()]) + "]}";
    } else {
      op = "list";
      method = http::verb::get;
      target = "/api/v1/memories?user_id=" + user + "&limit=50";
    }
    Reply r = co_await c.send(method, target, body);
    if (phase != current || phase < 0) continue;  // straddles two phases: counts in neither
    if (r.status == want) {
      ++phases[phase].legitOk;
      phases[phase].legitMs.push_back(r.ms);
    } else {
      legitError(op + " " + (r.status ? std::to_string(r.status) : r.error));
    }
  }
}

asio::awaitable<void> healthPoller(const Options& opt) {
  Client c(co_await asio::this_coro::executor, opt);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (running) {
    const int phase = current;
    const std::string target = "/api/v1/health", none;
    Reply r = co_await c.send(http::verb::get, target, none);
    if (phase == current && phase >= 0) {
      if (r.status == 200) {
        phases[phase].healthMs.push_back(r.ms);
      } else {
        ++phases[phase].healthErrors;
      }
    }
    pause.expires_after(50ms);
    co_await pause.async_wait(kNoThrow);
  }
}

// ---------------------------------------------------------------------------------------------
// Attackers. Each runs while its phase's flag is up; its sockets are registered so that the end
// of the phase closes them whatever they wait for.

struct Attack {
  bool active = true;
  std::vector<std::weak_ptr<tcp::socket>> sockets;

  std::shared_ptr<tcp::socket> socket(asio::any_io_executor ex) {
    auto s = std::make_shared<tcp::socket>(ex);
    sockets.push_back(s);
    return s;
  }
  void stop() {
    active = false;
    for (auto& w : sockets) {
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        s->close(ec);
      }
    }
    sockets.clear();
  }
};

// `receiveBuffer`, `sendBuffer`: fixed socket buffers (the kernel would grow them to megabytes for
// hundreds of attackers that do not read or cannot send).
asio::awaitable<bool> connectTo(const Options& opt, tcp::socket& s, int receiveBuffer = 0,
                                int sendBuffer = 0) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (receiveBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  if (sendBuffer > 0) s.set_option(asio::socket_base::send_buffer_size(sendBuffer), ec);
  tcp::endpoint ep(asio::ip::make_address(opt.host),
                   static_cast<unsigned short>(std::stoi(opt.port)));
  auto [cec] = co_await s.async_connect(ep, kNoThrow);
  co_return !cec;
}

// Reads until the connection ends; the status line of the first answer, if any.
asio::awaitable<int> readStatus(tcp::socket& s) {
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (got.size() < 64) got.append(buf.data(), n);
    if (ec) break;
  }
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) co_return std::atoi(got.c_str() + 9);
  co_return 0;
}

const std::string& block() {
  static const std::string b(64 * 1024, 'x');
  return b;
}

// A chunked body whose extension (or, with `trailer`, trailer field) never ends: up to 300 MiB.
asio::awaitable<void> chunkFlood(const Options& opt, std::shared_ptr<Attack> a, bool trailer) {
  auto ex = co_await asio::this_coro::executor;
  while (a->active) {
    auto s = a->socket(ex);
    const bool connected = co_await connectTo(opt, *s);
    if (!connected) {
      attackOutcome("flood: connect failed");
      continue;
    }
    std::string head =
        "POST /api/v1/memories HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    head += trailer ? "1\r\nx\r\n0\r\nX-Flood: " : "1;flood=";
    auto status = std::make_shared<int>(-1);
    asio::co_spawn(
        ex, [s, status]() -> asio::awaitable<void> { *status = co_await readStatus(*s); },
        asio::detached);
    auto [hec, hn] = co_await asio::async_write(*s, asio::buffer(head), kNoThrow);
    size_t sent = 0;
    while (!hec && a->active && sent < (300u << 20)) {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(block()), kNoThrow);
      if (ec) break;
      sent += n;
    }
    asio::steady_timer t(ex, 2s);
    while (*status < 0 && a->active) {
      t.expires_after(20ms);
      co_await t.async_wait(kNoThrow);
    }
    attackOutcome(std::string(trailer ? "trailer" : "extension") +
                  " flood: " + (*status > 0 ? std::to_string(*status) : "reset") + ", sent " +
                  (sent < (1u << 20) ? "<1 MiB" : ">=1 MiB"));
    boost::system::error_code ec;
    s->close(ec);
  }
}

// Declares a maximum-size body, sends all of it but the last byte, and holds on.
asio::awaitable<void> heldBody(const Options& opt, std::shared_ptr<Attack> a) {
  auto ex = co_await asio::this_coro::executor;
  constexpr size_t kMax = 8 * 1024 * 1024;
  while (a->active) {
    auto s = a->socket(ex);
    const bool connected = co_await connectTo(opt, *s, 0, 64 * 1024);
    if (!connected) {
      attackOutcome("held body: connect failed");
      continue;
    }
    auto status = std::make_shared<int>(-1);
    asio::co_spawn(
        ex, [s, status]() -> asio::awaitable<void> { *status = co_await readStatus(*s); },
        asio::detached);
    const std::string head =
        "POST /api/v1/memories HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMax) +
        "\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(*s, asio::buffer(head), kNoThrow);
    size_t sent = 0;
    while (!hec && a->active && sent < kMax - 1 && *status < 0) {
      const size_t n = std::min(block().size(), kMax - 1 - sent);
      auto [ec, wn] = co_await asio::async_write(*s, asio::buffer(block().data(), n), kNoThrow);
      if (ec) break;
      sent += wn;
    }
    asio::steady_timer t(ex);
    while (*status < 0 && a->active) {
      t.expires_after(50ms);
      co_await t.async_wait(kNoThrow);
    }
    if (!a->active) co_return;
    attackOutcome("held body: " + (*status > 0 ? std::to_string(*status) : std::string("reset")));
    boost::system::error_code ec;
    s->close(ec);
  }
}

asio::awaitable<void> costlyRecall(const Options& opt, std::shared_ptr<Attack> a, int seed) {
  Client c(co_await asio::this_coro::executor, opt, 120s);
  std::mt19937 rng(static_cast<unsigned>(seed));
  while (a->active) {
    // Mostly at the bound; now and then one past it.
    const bool over = rng() % 10 == 0;
    const std::string pattern = std::string(over ? 1000 : 999, 'a') + "b";
    const std::string target = "/api/v1/memories/query";
    const std::string body =
        R"({"user_id":"atk_costly","query_text":")" + pattern + R"(","limit":10})";
    Reply r = co_await c.send(http::verb::post, target, body);
    attackOutcome("costly recall: " + (r.status ? std::to_string(r.status) : r.error));
  }
}

// A listing of every row, asked on a connection that reads nothing; let go after a few seconds.
asio::awaitable<void> nonReader(const Options& opt, std::shared_ptr<Attack> a, int seed) {
  auto ex = co_await asio::this_coro::executor;
  int round = seed;
  while (a->active) {
    auto s = a->socket(ex);
    const bool connected = co_await connectTo(opt, *s, 4096);
    if (!connected) {
      attackOutcome("non-reader: connect failed");
      continue;
    }
    const std::string target = ++round % 2 == 0 ? "/api/v1/memories?user_id=atk_big&limit=1000000"
                                                : "/api/v1/thinking?user_id=atk_big&limit=1000000";
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    co_await asio::async_write(*s, asio::buffer(req), kNoThrow);
    asio::steady_timer t(ex, 3s);
    co_await t.async_wait(kNoThrow);
    attackOutcome("non-reader: held 3 s");
    boost::system::error_code ec;
    s->close(ec);
  }
}

asio::awaitable<void> keywordWork(const Options& opt, std::shared_ptr<Attack> a, bool recall) {
  Client c(co_await asio::this_coro::executor, opt, 120s);
  while (a->active) {
    const std::string route = recall ? "/api/v1/memories/query" : "/api/v1/memories/consolidate";
    const std::string body =
        recall ? R"({"user_id":"atk_kw","query_text":"k","limit":30})" : R"({"user_id":"atk_kw"})";
    Reply r = co_await c.send(http::verb::post, route, body);
    attackOutcome(std::string(recall ? "keyword recall: " : "keyword consolidation: ") +
                  (r.status ? std::to_string(r.status) : r.error));
  }
}

// A costly request, then a reset while the database works on it.
asio::awaitable<void> vanishing(const Options& opt, std::shared_ptr<Attack> a, int seed) {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937 rng(static_cast<unsigned>(seed));
  while (a->active) {
    auto s = a->socket(ex);
    const bool connected = co_await connectTo(opt, *s);
    if (!connected) {
      attackOutcome("vanishing: connect failed");
      continue;
    }
    const std::string body = rng() % 2 == 0 ? R"({"user_id":"atk_costly","query_text":")" +
                                                  std::string(999, 'a') + R"(b","limit":10})"
                                            : R"({"user_id":"atk_kw"})";
    const std::string path = body.find("query_text") != std::string::npos
                                 ? "/api/v1/memories/query"
                                 : "/api/v1/memories/consolidate";
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    co_await asio::async_write(*s, asio::buffer(req), kNoThrow);
    asio::steady_timer t(ex, std::chrono::milliseconds(50 + rng() % 150));
    co_await t.async_wait(kNoThrow);
    boost::system::error_code ec;
    s->set_option(asio::socket_base::linger(true, 0), ec);
    s->close(ec);
    attackOutcome("vanishing: reset");
  }
}

void launch(const Options& opt, const std::string& kind, std::shared_ptr<Attack> a,
            asio::io_context& io) {
  auto spawn = [&](asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
  };
  if (kind == "chunk-flood") {
    for (int i = 0; i < opt.floods; ++i) spawn(chunkFlood(opt, a, i % 2 == 1));
  } else if (kind == "held-bodies") {
    for (int i = 0; i < opt.heldBodies; ++i) spawn(heldBody(opt, a));
  } else if (kind == "costly-recall") {
    for (int i = 0; i < opt.costly; ++i) spawn(costlyRecall(opt, a, i));
  } else if (kind == "non-readers") {
    for (int i = 0; i < opt.nonReaders; ++i) spawn(nonReader(opt, a, i));
  } else if (kind == "keywords") {
    for (int i = 0; i < opt.keywordClients; ++i) spawn(keywordWork(opt, a, i % 2 == 1));
  } else if (kind == "vanishing") {
    for (int i = 0; i < opt.vanishing; ++i) spawn(vanishing(opt, a, i));
  }
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> split(const std::string& s, char separator = ',') {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, separator)) out.push_back(item);
  return out;
}

// The attacks of a phase, or nullopt when the name holds one that is not known.
std::optional<std::vector<std::string>> attacksOf(const std::string& phase) {
  std::vector<std::string> kinds;
  auto known = [](const std::string& k) {
    return std::find(kAttacks.begin(), kAttacks.end(), k) != kAttacks.end();
  };
  if (phase == "all") return kAttacks;
  if (phase == "quiet") return kinds;
  if (phase.starts_with("all-")) {
    // Every attack but one: what that one adds to all of them together.
    const std::string left = phase.substr(4);
    if (!known(left)) return std::nullopt;
    for (const std::string& k : kAttacks)
      if (k != left) kinds.push_back(k);
    return kinds;
  }
  for (const std::string& k : split(phase, '+')) {
    if (!known(k)) return std::nullopt;
    kinds.push_back(k);
  }
  return kinds;
}

std::string fmt(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--host")
      opt.host = v;
    else if (a == "--port")
      opt.port = v;
    else if (a == "--db")
      opt.db = v;
    else if (a == "--service-pid")
      opt.servicePid = std::stoi(v);
    else if (a == "--pg-pid")
      opt.pgPid = std::stoi(v);
    else if (a == "--seconds")
      opt.seconds = std::stoi(v);
    else if (a == "--legit-conns")
      opt.legitConns = std::stoi(v);
    else if (a == "--phases")
      opt.phases = v;
    else if (a == "--out")
      opt.out = v;
    else if (a == "--held-bodies")
      opt.heldBodies = std::stoi(v);
    else if (a == "--non-readers")
      opt.nonReaders = std::stoi(v);
    else if (a == "--costly")
      opt.costly = std::stoi(v);
    else {
      std::cerr << "load_hostile: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (opt.port.empty() || opt.db.empty() || opt.servicePid == 0 || opt.pgPid == 0) {
    std::cerr << "load_hostile: --port, --db, --service-pid and --pg-pid are required\n";
    return 2;
  }
  for (const std::string& phase : split(opt.phases)) {
    if (!attacksOf(phase)) {
      std::cerr << "load_hostile: unknown phase " << phase << "\n";
      return 2;
    }
  }
  if (opt.host != "127.0.0.1" && opt.host != "::1" && opt.host != "localhost") {
    std::cerr << "load_hostile: loopback only\n";
    return 2;
  }

  asio::io_context io(1);
  Legit legit;
  bool seeded = false;
  asio::co_spawn(io, seedLegit(opt, legit),
                 [&](std::exception_ptr e, bool ok) { seeded = !e && ok; });
  io.run();
  io.restart();
  if (!seeded || !seedAttackers(opt)) return 1;
  std::cerr << "load_hostile: seeded " << legit.ids.size() << " legitimate memories\n";

  // Samples the service's memory and threads ten times a second.
  std::thread sampler([&] {
    while (running) {
      sampledRss = std::max(sampledRss.load(), statusKiB(opt.servicePid, "VmRSS"));
      sampledThreads = std::max(sampledThreads.load(), statusKiB(opt.servicePid, "Threads"));
      std::this_thread::sleep_for(100ms);
    }
  });

  for (int i = 0; i < opt.legitConns; ++i)
    asio::co_spawn(io, legitWorker(opt, legit, 100 + i), asio::detached);
  asio::co_spawn(io, healthPoller(opt), asio::detached);
  std::thread ioThread([&] { io.run(); });
  asio::io_context attackIo(1);
  auto attackWork = asio::make_work_guard(attackIo);
  std::thread attackThread([&] { attackIo.run(); });

  const long clk = sysconf(_SC_CLK_TCK);
  auto on = [&](asio::io_context& where, auto fn) {
    std::promise<void> done;
    asio::post(where, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  // A few seconds of load before the first measured phase.
  std::this_thread::sleep_for(3s);

  for (const std::string& name : split(opt.phases)) {
    const std::vector<std::string> kinds = *attacksOf(name);
    std::vector<std::shared_ptr<Attack>> attacks;
    PhaseStats ps;
    ps.name = name;
    // The peak resident size counts from here.
    { std::ofstream("/proc/" + std::to_string(opt.servicePid) + "/clear_refs") << "5"; }
    sampledRss = 0;
    sampledThreads = 0;
    const long pg0 = pgTicks(opt.pgPid), svc0 = procTicks(opt.servicePid, false);
    const auto t0 = Clock::now();
    on(io, [&] {
      phases.push_back(ps);
      current = static_cast<int>(phases.size()) - 1;
    });
    on(attackIo, [&] {
      for (const std::string& k : kinds) {
        auto a = std::make_shared<Attack>();
        attacks.push_back(a);
        launch(opt, k, a, attackIo);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
    on(io, [&] { current = -1; });
    on(attackIo, [&] {
      for (auto& a : attacks) a->stop();
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    PhaseStats& done = phases.back();
    done.seconds = secs;
    done.pgCpuSeconds = static_cast<double>(pgTicks(opt.pgPid) - pg0) / static_cast<double>(clk);
    done.serviceCpuSeconds =
        static_cast<double>(procTicks(opt.servicePid, false) - svc0) / static_cast<double>(clk);
    done.peakRssKiB = std::max(statusKiB(opt.servicePid, "VmHWM"), sampledRss.load());
    done.maxThreads = sampledThreads;
    std::cerr << "load_hostile: " << name << ": " << done.legitOk << " legitimate answers\n";
    // Attackers' connections and the service's bookkeeping of them settle before the next phase.
    std::this_thread::sleep_for(3s);
  }
  running = false;
  io.stop();
  ioThread.join();
  attackIo.stop();
  attackThread.join();
  sampler.join();
  for (auto& [phase, counts] : attackCounts)
    phases[static_cast<size_t>(phase)].attackOutcomes = counts;

  // ---- Report.
  double quietRate = 0;
  for (const PhaseStats& p : phases) {
    if (p.name == "quiet") {
      quietRate = static_cast<double>(p.legitOk) / p.seconds;
      break;
    }
  }
  bool held = true;
  std::ostringstream md;
  md << "| phase | legit req/s | ÷ quiet | legit p50 ms | legit p99 ms | legit errors | health p99 "
        "ms | peak RSS MiB | PostgreSQL CPU s/s | service CPU s/s | threads |\n"
     << "|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::ostringstream details;
  for (const PhaseStats& p : phases) {
    const double rate = static_cast<double>(p.legitOk) / p.seconds;
    long errors = 0;
    for (const auto& [k, n] : p.legitErrors) errors += n;
    const double healthP99 = percentile(p.healthMs, 0.99);
    const double ratio = quietRate > 0 ? rate / quietRate : 0;
    const double rssMiB = static_cast<double>(p.peakRssKiB) / 1024.0;
    md << "| " << p.name << " | " << fmt(rate, 0) << " | " << fmt(ratio, 2) << " | "
       << fmt(percentile(p.legitMs, 0.5)) << " | " << fmt(percentile(p.legitMs, 0.99)) << " | "
       << errors << " | " << fmt(healthP99) << " | " << fmt(rssMiB) << " | "
       << fmt(p.pgCpuSeconds / p.seconds, 2) << " | " << fmt(p.serviceCpuSeconds / p.seconds, 2)
       << " | " << p.maxThreads << " |\n";
    if (ratio < 0.5 || healthP99 >= 100 || rssMiB >= 512 || errors > 0 || p.healthErrors > 0) {
      held = false;
    }
    details << "- " << p.name << ":";
    for (const auto& [k, n] : p.legitErrors) details << " legit error `" << k << "` x" << n << ";";
    if (p.healthErrors) details << " health errors x" << p.healthErrors << ";";
    for (const auto& [k, n] : p.attackOutcomes) details << " " << k << " x" << n << ";";
    details << "\n";
  }
  const std::string report =
      md.str() + "\nAttackers' outcomes (and any error):\n\n" + details.str();
  std::cout << report;
  if (!opt.out.empty()) std::ofstream(opt.out) << report;
  std::cout << (held ? "targets held\n" : "targets NOT held\n");
  return held ? 0 : 1;
}

// Fills a benchmark database with a fixed, reproducible set of memories and thinking logs, and
// writes the parameter pools that the load scenarios draw from (a Lua file for wrk, variables and
// expanded scripts for pgbench).
//
//   load_seed --db CONNINFO --out DIR --templates DIR     everything: schema, rows, files
//             [--per-user N]                              N memories per user (100): see usersFor
//   load_seed --db CONNINFO --only consolidate            refill the consolidation user only
//
// Every value comes from one fixed-seed generator per user or pool, so two runs store the same
// rows (ids included) and write the same files; only the timestamps follow the clock, always the
// same distance before the moment of seeding. Rows are what the service itself would have stored:
// keywords as the service writes them, defaults applied, NULL embedding and expiry.

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "model/keywords.hpp"
#include "model/records.hpp"
#include "model/rules.hpp"
#include "platform/json/writer.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
namespace model = quillery::model;
using model::MemoryEntry;

namespace {

constexpr uint64_t kSeed = 0x5155494c4c455259ULL;  // fixed: the data set never changes
constexpr int kMemoriesPerUser = 100;  // the default history; the intake latency users' always
constexpr int kThinkingPerUser = 10;
constexpr int kAdminThinking = 100;
constexpr int kConsolidationMemories = 500;
constexpr int kLatencyUsers = 40;  // first half: a new memory each, second half: a near-duplicate
constexpr const char* kConsolidationUser = "bench_consolidate";

// Sizes of the parameter pools shared by wrk and pgbench.
// Small enough for pgbench's variable handling (see Variables), large enough that concurrent
// statements rarely meet on one row.
constexpr int kReadPool = 512;
constexpr int kRecallPool = 512;
constexpr int kNewPool = 128;
constexpr int kDupPool = 128;

// ---------------------------------------------------------------------------------------------
// Generator: xoshiro256** seeded through splitmix64; the same numbers on every platform.

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t hashName(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

class Rng {
 public:
  explicit Rng(std::string_view stream) {
    uint64_t x = kSeed ^ hashName(stream);
    for (uint64_t& v : s_) v = splitmix(x);
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // 0 .. n-1
  uint64_t below(uint64_t n) { return static_cast<uint64_t>((__uint128_t(next()) * n) >> 64); }
  int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1))); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// ---------------------------------------------------------------------------------------------
// Vocabulary. bench/wrk receives the same lists so that its new memories look like these.

const std::vector<std::string> kZh = {
    "今天下午", "我喜欢喝咖啡", "周末去爬山", "项目进度", "需要提醒我", "明天早上九点", "开会讨论",
    "数据库迁移", "用户反馈", "性能优化", "我的生日是", "三月十二号", "住在上海", "女儿在读小学",
    "不吃辣", "对花生过敏", "每天跑步五公里", "正在学习日语", "喜欢听古典音乐", "家里养了一只猫",
    "名字叫豆豆", "工作是后端工程师", "公司在杭州", "下个月出差", "去北京", "预算不超过", "五千元",
    "最近在读", "一本历史书", "记得买牛奶", "晚上十点以后", "不要打电话", "偏好简洁的回答",
    "用中文交流", "代码评审", "接口文档", "上线时间", "推迟到下周", "客户要求", "增加导出功能",
    "服务器内存", "不够用了", "备份策略", "每天凌晨", "自动执行", "旅行计划", "机票已经订好",
    "酒店在市中心", "喜欢靠窗的座位", "常用的编辑器", "键盘快捷键", "学习计划", "每周三次",
    "健身房", "体检报告", "血压正常", "医生建议", "少喝咖啡", "多喝水", "早睡早起", "妈妈的电话",
    "周日回家吃饭", "朋友聚会", "餐厅推荐", "火锅", "日料", "看电影", "科幻片", "读书笔记",
    "重要的事情", "优先处理", "截止日期", "周五之前", "发送报告", "给老板", "会议纪要",
    "团队成员", "新同事", "入职培训", "账号权限", "密码已经修改", "网络不稳定", "换了路由器",
    "手机号码", "邮箱地址", "快递地址", "公司前台", "租房合同", "明年到期", "房租每月",
    "车辆保养", "下次换机油", "孩子的兴趣班", "钢琴课", "周六上午", "英语考试", "准备材料",
    "写一篇总结", "年终评估", "目标达成", "继续努力", "心情不错", "有点累", "天气转凉",
    "注意保暖", "记忆系统", "向量检索", "关键词匹配", "相似度阈值", "整理重复内容"};

const std::vector<std::string> kEn = {
    "the", "user", "prefers", "short", "answers", "meeting", "tomorrow", "morning", "project",
    "deadline", "Friday", "coffee", "tea", "allergic", "to", "peanuts", "lives", "in", "Shanghai",
    "works", "as", "backend", "engineer", "likes", "hiking", "on", "weekends", "daughter",
    "school", "cat", "named", "Doudou", "learning", "Japanese", "classical", "music", "budget",
    "under", "dollars", "reading", "history", "book", "remember", "buy", "milk", "after", "ten",
    "pm", "no", "calls", "concise", "replies", "in", "Chinese", "code", "review", "API", "docs",
    "release", "postponed", "next", "week", "customer", "wants", "export", "feature", "server",
    "memory", "is", "low", "backup", "runs", "every", "night", "trip", "plan", "flight", "booked",
    "hotel", "downtown", "window", "seat", "editor", "Vim", "keyboard", "shortcuts", "gym", "three",
    "times", "health", "check", "blood", "pressure", "normal", "doctor", "suggests", "less",
    "more", "water", "sleep", "early", "mother", "phone", "Sunday", "dinner", "friends", "party",
    "restaurant", "hotpot", "sushi", "movie", "science", "fiction", "notes", "important",
    "priority", "report", "boss", "minutes", "team", "new", "colleague", "onboarding", "account",
    "access", "password", "changed", "network", "unstable", "router", "email", "address",
    "delivery", "office", "lease", "expires", "rent", "car", "service", "oil", "piano", "lesson",
    "Saturday", "English", "exam", "summary", "annual", "review", "goal", "reached", "tired",
    "weather", "cold", "vector", "search", "keyword", "match", "similarity", "threshold",
    "duplicate", "database", "migration", "latency", "throughput", "PostgreSQL", "index",
    "query", "cache", "deploy", "Kubernetes", "cluster", "incident", "on-call", "rotation"};

const std::vector<std::string> kKeywords = {
    "咖啡", "爬山", "项目", "提醒", "会议", "数据库", "用户反馈", "性能", "生日", "上海", "女儿",
    "过敏", "跑步", "日语", "音乐", "猫", "工程师", "杭州", "出差", "北京", "预算", "读书", "牛奶",
    "电话", "回答风格", "中文", "代码评审", "文档", "上线", "客户", "导出", "服务器", "备份", "旅行",
    "机票", "酒店", "编辑器", "学习", "健身", "体检", "医生", "家人", "朋友", "餐厅", "电影",
    "笔记", "截止日期", "报告", "团队", "入职", "权限", "密码", "网络", "地址", "租房", "汽车",
    "孩子", "钢琴", "考试", "总结", "目标", "心情", "天气", "记忆", "检索", "coffee", "hiking",
    "project", "reminder", "meeting", "database", "feedback", "performance", "birthday",
    "Shanghai", "allergy", "running", "Japanese", "music", "cat", "engineer", "travel", "budget",
    "reading", "milk", "phone", "style", "Chinese", "review", "docs", "release", "customer",
    "export", "server", "backup", "flight", "hotel", "editor", "learning", "gym", "health",
    "doctor", "family", "friends", "restaurant", "movie", "notes", "deadline", "report", "team",
    "onboarding", "access", "password", "network", "address", "lease", "car", "kids", "piano",
    "exam", "summary", "goal", "mood", "weather", "memory", "search", "latency", "index", "cache",
    "deploy", "incident", "on-call", "vector", "similarity", "PostgreSQL", "Kubernetes"};

// Weighted by repetition.
const std::vector<std::string> kCategories = {
    "knowledge", "knowledge", "knowledge", "knowledge", "personal_info", "personal_info",
    "personal_info", "user_preference", "user_preference", "user_preference", "work", "work",
    "work", "project", "project", "schedule", "schedule", "health", "conversation", "temporary"};

// Weighted by repetition: mostly entered through intake, some inserted directly, a few merged or
// consolidated.
const std::vector<std::string> kSources = [] {
  std::vector<std::string> v(6, std::string(model::kSourceIntake));
  v.insert(v.end(), 2, std::string(model::kSourceInsert));
  v.emplace_back(model::kSourceMerged);
  v.emplace_back(model::kSourceConsolidated);
  return v;
}();

const std::vector<std::string> kTools = {"search_memory", "save_memory", "web_search",
                                         "read_file", "run_query", "send_message"};

int codePoints(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first n code points of s.
std::string firstCodePoints(const std::string& s, int n) {
  size_t i = 0;
  int seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

// Chinese, English or mixed text of exactly `len` code points. bench/wrk/common.lua mirrors this.
std::string genContent(Rng& r, int len) {
  const uint64_t mode = r.below(10);  // 0-3 Chinese, 4-6 English, 7-9 mixed
  enum { None, Zh, En } last = None;
  std::string out;
  int n = 0, sinceBreak = 0;
  while (n < len) {
    const bool zh = mode < 4 || (mode >= 7 && r.below(2) == 0);
    if (last == En || (last == Zh && !zh)) {
      out += ' ';
      ++n;
    }
    if (zh) {
      const std::string& p = r.pick(kZh);
      out += p;
      n += codePoints(p);
      last = Zh;
      if (++sinceBreak >= 3 && r.below(2) == 0) {
        out += r.below(3) == 0 ? "。" : "，";
        ++n;
        sinceBreak = 0;
        last = None;
      }
    } else {
      const std::string& w = r.pick(kEn);
      out += w;
      n += codePoints(w);
      last = En;
      if (++sinceBreak >= 6 && r.below(3) == 0) {
        out += '.';
        ++n;
        sinceBreak = 0;
      }
    }
  }
  return firstCodePoints(out, len);
}

model::Keywords genKeywords(Rng& r, int count) {
  if (count == 0) return std::nullopt;
  std::vector<std::string> k;
  while (static_cast<int>(k.size()) < count) {
    const std::string& w = r.pick(kKeywords);
    if (std::find(k.begin(), k.end(), w) == k.end()) k.push_back(w);
  }
  return k;
}

std::string genUUID(Rng& r) {
  uint64_t hi = r.next(), lo = r.next();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                          // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

// Timestamps: microseconds since the epoch, written as the server's text form in UTC.
using Micros = int64_t;

Micros nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string timestampText(Micros t) {
  using namespace std::chrono;
  const sys_time<microseconds> tp{microseconds{t}};
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

constexpr Micros kDay = 86'400'000'000LL;

// An instant as the database reports it to the seeder's UTC session.
model::Instant instantAt(Micros t) {
  return model::Instant{t, 0};
}

// A stored memory: everything the intake would have kept, plus a life after it.
MemoryEntry genMemory(Rng& r, const std::string& user, const std::vector<std::string>& sessions,
                      Micros now) {
  MemoryEntry m;
  m.ID = genUUID(r);
  m.UserID = user;
  m.Content = genContent(r, r.range(20, 200));
  if (r.chance(0.5)) m.Summary = genContent(r, r.range(8, 30));
  m.Category = r.pick(kCategories);
  m.Priority = r.chance(0.1) ? 0 : r.range(1, 10);
  m.Importance = r.range(1, 10);
  m.Keywords = genKeywords(r, r.range(0, 5));
  if (r.chance(0.7)) m.SessionID = r.pick(sessions);
  m.Source = r.pick(kSources);
  const Micros created = now - static_cast<Micros>(r.below(90 * kDay));
  auto sinceCreated = [&] {
    return created + static_cast<Micros>(r.below(static_cast<uint64_t>(now - created)));
  };
  m.CreatedAt = instantAt(created);
  if (r.chance(0.4)) {
    m.AccessCount = r.range(1, 30);
    m.LastAccess = instantAt(sinceCreated());
  } else {
    m.LastAccess = m.CreatedAt;
  }
  m.UpdatedAt = r.chance(0.3) ? instantAt(sinceCreated()) : m.CreatedAt;
  return m;
}

// A text that scores as a near-duplicate of `content`: the same text with a few characters more.
std::string nearDuplicateText(Rng& r, const std::string& content) {
  const int extra = 1 + codePoints(content) / 40;
  std::string tail = genContent(r, extra + 2);
  return content + firstCodePoints(tail, extra);
}

// One user's memories; about `dupShare` of them restate an earlier one.
std::vector<MemoryEntry> genUser(const std::string& user, int count, double dupShare, Micros now) {
  Rng r("memories/" + user);
  std::vector<std::string> sessions;
  for (int i = 0; i < 5; ++i) sessions.push_back(fmt::format("sess_{:08x}", r.next() & 0xFFFFFFFF));
  std::vector<MemoryEntry> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    MemoryEntry m = genMemory(r, user, sessions, now);
    if (i >= 10 && r.chance(dupShare)) {
      const MemoryEntry& base = rows[r.below(rows.size())];
      m.Content = nearDuplicateText(r, base.Content);
      m.Keywords = base.Keywords;
      m.Category = base.Category;
    }
    rows.push_back(std::move(m));
  }
  return rows;
}

struct ThinkingRow {
  std::string user, content, toolCalls;
  int toolCount = 0, length = 0;
  Micros created = 0;
};

std::vector<ThinkingRow> genThinking(const std::string& user, int count, Micros now) {
  Rng r("thinking/" + user);
  std::vector<ThinkingRow> out;
  for (int i = 0; i < count; ++i) {
    ThinkingRow t;
    t.user = user;
    t.content = genContent(r, r.range(50, 500));
    t.length = codePoints(t.content);
    t.toolCount = r.range(0, 5);
    t.toolCalls = "[";
    for (int k = 0; k < t.toolCount; ++k) {
      if (k) t.toolCalls += ',';
      t.toolCalls += R"({"name":)";
      quillery::json::AppendString(t.toolCalls, r.pick(kTools));
      t.toolCalls += R"(,"arguments":{"query":)";
      quillery::json::AppendString(t.toolCalls, r.pick(kKeywords));
      t.toolCalls += "}}";
    }
    t.toolCalls += ']';
    t.created = now - static_cast<Micros>(r.below(30 * kDay));
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Database.

[[noreturn]] void die(const std::string& what) {
  std::cerr << "load_seed: " << what << "\n";
  std::exit(1);
}

void exec(PGconn* c, const std::string& sql) {
  PGresult* res = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(res);
    PQclear(res);
    die(fmt::format("{}: {}", sql.substr(0, 60), msg));
  }
  PQclear(res);
}

void copyField(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

class Copy {
 public:
  Copy(PGconn* c, const std::string& sql) : c_(c) {
    PGresult* res = PQexec(c, sql.c_str());
    if (PQresultStatus(res) != PGRES_COPY_IN) {
      std::string msg = PQresultErrorMessage(res);
      PQclear(res);
      die("COPY: " + msg);
    }
    PQclear(res);
  }
  void row(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) buf_ += '\t';
      first = false;
      copyField(buf_, f);
    }
    buf_ += '\n';
    if (buf_.size() > (1 << 20)) flush();
  }
  void finish() {
    flush();
    if (PQputCopyEnd(c_, nullptr) != 1) die(std::string("COPY end: ") + PQerrorMessage(c_));
    PGresult* res = PQgetResult(c_);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      std::string msg = PQresultErrorMessage(res);
      PQclear(res);
      die("COPY: " + msg);
    }
    PQclear(res);
  }

 private:
  void flush() {
    if (!buf_.empty() && PQputCopyData(c_, buf_.data(), static_cast<int>(buf_.size())) != 1) {
      die(std::string("COPY data: ") + PQerrorMessage(c_));
    }
    buf_.clear();
  }
  PGconn* c_;
  std::string buf_;
};

void copyMemories(PGconn* c, const std::vector<const std::vector<MemoryEntry>*>& users) {
  Copy copy(c,
            "COPY memory_entries (id, user_id, content, summary, category, priority, importance, "
            "keywords, session_id, source, access_count, last_access, created_at, updated_at) "
            "FROM STDIN");
  for (const auto* rows : users) {
    for (const MemoryEntry& m : *rows) {
      const std::string keywords = model::KeywordsJSON(m);
      copy.row({m.ID, m.UserID, m.Content, m.Summary, m.Category, fmt::format("{}", m.Priority),
                fmt::format("{}", m.Importance), keywords, m.SessionID, m.Source,
                fmt::format("{}", m.AccessCount), timestampText(m.LastAccess.utcMicros),
                timestampText(m.CreatedAt.utcMicros), timestampText(m.UpdatedAt.utcMicros)});
    }
  }
  copy.finish();
}

void copyThinking(PGconn* c, const std::vector<ThinkingRow>& logs) {
  Copy copy(c,
            "COPY thinking_logs (id, user_id, content, tool_calls, tool_call_count, "
            "content_length, created_at) FROM STDIN");
  Rng r("thinking-ids");
  for (const ThinkingRow& t : logs) {
    copy.row({genUUID(r), t.user, t.content, t.toolCalls, fmt::format("{}", t.toolCount),
              fmt::format("{}", t.length), timestampText(t.created)});
  }
  copy.finish();
}

// ---------------------------------------------------------------------------------------------
// Pools: the parameters each scenario draws from. A pool is a list of entries with named fields;
// pgbench gets them as variables POOL_K_FIELD, wrk as Lua tables.

struct Pool {
  std::string name;
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> entries;
};

std::string userName(int i) { return fmt::format("bench_user_{:03}", i); }

// A user's memories in the order the service lists them.
std::vector<MemoryEntry> listingOrder(std::vector<MemoryEntry> rows) {
  std::stable_sort(rows.begin(), rows.end(), model::ListedBefore);
  return rows;
}

// A memory as an intake body would send it: optional fields sometimes left out, so that the
// service's defaults apply. `m` receives the values the service then stores.
// bench/wrk/common.lua builds its new memories with the same shares.
std::string genIntakeBody(Rng& r, const std::string& user, MemoryEntry& m) {
  m = MemoryEntry{};
  m.UserID = user;
  m.Content = genContent(r, r.range(20, 200));
  std::string body = R"({"user_id":)";
  quillery::json::AppendString(body, user);
  body += R"(,"content":)";
  quillery::json::AppendString(body, m.Content);
  if (r.chance(0.5)) {
    m.Summary = genContent(r, r.range(8, 30));
    body += R"(,"summary":)";
    quillery::json::AppendString(body, m.Summary);
  }
  if (r.chance(0.9)) {
    m.Category = r.pick(kCategories);
    body += R"(,"category":)";
    quillery::json::AppendString(body, m.Category);
  }
  if (r.chance(0.8)) {
    m.Priority = r.range(0, 10);
    body += fmt::format(R"(,"priority":{})", m.Priority);
  }
  if (r.chance(0.8)) {
    m.Importance = r.range(1, 10);
    body += fmt::format(R"(,"importance":{})", m.Importance);
  }
  // Never exactly one keyword: a lone keyword shared with any stored memory would merge.
  static const std::vector<int> kKeywordCounts = {0, 2, 3, 4, 5};
  m.Keywords = genKeywords(r, r.pick(kKeywordCounts));
  if (m.Keywords) {
    body += R"(,"keywords":[)";
    for (size_t i = 0; i < m.Keywords->size(); ++i) {
      if (i) body += ',';
      quillery::json::AppendString(body, (*m.Keywords)[i]);
    }
    body += ']';
  }
  if (r.chance(0.5)) {
    m.SessionID = fmt::format("sess_{:08x}", r.next() & 0xFFFFFFFF);
    body += R"(,"session_id":)";
    quillery::json::AppendString(body, m.SessionID);
  }
  if (r.chance(0.3)) {
    m.Source = "conversation";
    body += R"(,"source":"conversation")";
  }
  body += '}';
  model::ApplyIntakeDefaults(m);
  return body;
}

// The memories intake compares a new one with: the first of the user's listing.
std::vector<MemoryEntry> intakeWindow(const std::vector<MemoryEntry>& stored) {
  std::vector<MemoryEntry> listed = listingOrder(stored);
  if (listed.size() > model::kDuplicateWindow) listed.resize(model::kDuplicateWindow);
  return listed;
}

// Whether intake would merge `m` into a stored memory rather than keep it as a new one.
bool similarToAny(const std::vector<MemoryEntry>& stored, const MemoryEntry& m) {
  return model::FirstNearDuplicate(intakeWindow(stored), m).has_value();
}

// A near-duplicate of one stored memory, as a body, with the update the service then makes
// (to the first listed memory it is similar to, as intake does).
struct Dup {
  std::string body;
  MemoryEntry merged;
};

Dup genDup(Rng& r, const std::vector<MemoryEntry>& stored) {
  // From the first half of the listed memories that intake compares a new one with, so that the
  // base stays among them while the intake scenario adds new memories to the same users.
  const std::vector<MemoryEntry> listed = intakeWindow(stored);
  const size_t window = std::min<size_t>(listed.size(), model::kDuplicateWindow / 2);
  for (;;) {
    const MemoryEntry& base = listed[r.below(window)];
    MemoryEntry n;
    n.UserID = base.UserID;
    n.Content = nearDuplicateText(r, base.Content);
    n.Summary = base.Summary;
    n.Category = base.Category;
    n.Priority = base.Priority;
    n.Importance = base.Importance;
    n.Keywords = base.Keywords;
    n.SessionID = base.SessionID;
    model::ApplyIntakeDefaults(n);
    const std::optional<size_t> target = model::FirstNearDuplicate(listed, n);
    if (!target) continue;
    Dup d;
    d.body = R"({"user_id":)";
    quillery::json::AppendString(d.body, n.UserID);
    d.body += R"(,"content":)";
    quillery::json::AppendString(d.body, n.Content);
    if (!n.Summary.empty()) {
      d.body += R"(,"summary":)";
      quillery::json::AppendString(d.body, n.Summary);
    }
    d.body += R"(,"category":)";
    quillery::json::AppendString(d.body, n.Category);
    d.body += fmt::format(R"(,"priority":{},"importance":{})", n.Priority, n.Importance);
    if (n.Keywords) {
      d.body += R"(,"keywords":[)";
      for (size_t i = 0; i < n.Keywords->size(); ++i) {
        if (i) d.body += ',';
        quillery::json::AppendString(d.body, (*n.Keywords)[i]);
      }
      d.body += ']';
    }
    if (!n.SessionID.empty()) {
      d.body += R"(,"session_id":)";
      quillery::json::AppendString(d.body, n.SessionID);
    }
    d.body += '}';
    d.merged = model::MergeOnIntake(listed[*target], n);
    return d;
  }
}

// A word a recall might ask for: mostly a piece of one of the user's own memories, else any word.
std::string genQueryWord(Rng& r, const std::vector<MemoryEntry>& stored) {
  if (r.chance(0.3)) return r.chance(0.5) ? r.pick(kZh) : r.pick(kEn);
  const std::string& c = stored[r.below(stored.size())].Content;
  // Candidate pieces: English words of 3+ letters, or 2-3 characters of a Chinese run.
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < c.size()) {
    const unsigned char b = static_cast<unsigned char>(c[i]);
    if (std::isalpha(b)) {
      size_t j = i;
      while (j < c.size() && (std::isalpha(static_cast<unsigned char>(c[j])) || c[j] == '-')) ++j;
      if (j - i >= 3) pieces.push_back(c.substr(i, j - i));
      i = j;
    } else if (b >= 0xE4 && b <= 0xE9 && i + 3 <= c.size()) {  // CJK ideographs: 3 bytes
      size_t j = i;
      while (j + 3 <= c.size() && static_cast<unsigned char>(c[j]) >= 0xE4 &&
             static_cast<unsigned char>(c[j]) <= 0xE9)
        j += 3;
      const size_t chars = (j - i) / 3;
      if (chars >= 2) {
        const size_t len = std::min<size_t>(chars, 2 + r.below(2));
        const size_t start = r.below(chars - len + 1);
        pieces.push_back(c.substr(i + start * 3, len * 3));
      }
      i = j;
    } else {
      ++i;
    }
  }
  if (pieces.empty()) return r.pick(kEn);
  return r.pick(pieces);
}

// ---------------------------------------------------------------------------------------------
// Output files.

std::string luaQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\{:03}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
  if (!f) die("cannot write " + p.string());
}

std::string luaList(const std::vector<std::string>& v) {
  std::string out = "{";
  for (const std::string& s : v) out += luaQuote(s) + ",";
  return out + "}";
}

// pgbench keeps a client's variables in an array that it sorts again after every new name, so
// thousands of -D variables cost it seconds per client before the run starts. Every distinct
// value therefore gets one short variable (v0, v1, ...) shared by all entries and scripts.
class Variables {
 public:
  // The variable holding `value`. pgbench takes no empty value with -D: the empty text is read
  // from `empty`, which each client sets once (kEmptyInit) before its first statement.
  std::string nameOf(const std::string& value) {
    if (value.empty()) return "empty";
    auto [it, added] = names_.try_emplace(value, fmt::format("v{}", names_.size()));
    return it->second;
  }
  // NUL-separated -D options for these variable names.
  std::string args(const std::set<std::string>& used) const {
    std::string out;
    for (const auto& [value, name] : names_) {
      if (!used.contains(name)) continue;
      out += fmt::format("-D{}={}", name, value);
      out += '\0';
    }
    if (used.contains("empty")) {
      out += "-Dempty_ready=0";
      out += '\0';
    }
    return out;
  }

 private:
  std::map<std::string, std::string> names_;
};

constexpr std::string_view kEmptyInit =
    "\\if :empty_ready = 0\n"
    "SELECT '' AS empty \\gset\n"
    "\\set empty_ready 1\n"
    "\\endif\n";

// Rewrites `:field` in a script line into the variable of entry k's value for the fields of the
// pool; records the variables named.
std::string substitute(const std::string& line, const Pool& pool, size_t k, Variables& vars,
                       std::set<std::string>& used) {
  std::string out;
  size_t i = 0;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < line.size()) {
    if (line[i] != ':') {
      out += line[i++];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == ':') {  // a cast
      out += "::";
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < line.size() && ident(line[j])) ++j;
    const std::string name = line.substr(i + 1, j - i - 1);
    auto field = std::find(pool.fields.begin(), pool.fields.end(), name);
    if (field != pool.fields.end()) {
      const std::string var =
          vars.nameOf(pool.entries[k][static_cast<size_t>(field - pool.fields.begin())]);
      used.insert(var);
      out += ":" + var;
    } else {
      out += line.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

void emitTree(std::string& out, const Pool& pool, const std::vector<std::string>& block,
              size_t lo, size_t hi, Variables& vars, std::set<std::string>& used) {
  if (hi - lo == 1) {
    for (const std::string& l : block) out += substitute(l, pool, lo, vars, used) + "\n";
    return;
  }
  const size_t mid = lo + (hi - lo) / 2;
  out += fmt::format("\\if :pick_{} < {}\n", pool.name, mid);
  emitTree(out, pool, block, lo, mid, vars, used);
  out += "\\else\n";
  emitTree(out, pool, block, mid, hi, vars, used);
  out += "\\endif\n";
}

// Expands `\pick POOL` ... `\endpick` blocks: pgbench has no string values of its own, so a
// random entry is chosen by a tree of \if over a random number, each leaf naming one entry's
// variables. Returns the variables the script reads.
std::set<std::string> expandTemplate(const fs::path& in, const fs::path& out,
                                     const std::map<std::string, Pool>& pools, Variables& vars) {
  std::ifstream f(in);
  if (!f) die("cannot read " + in.string());
  std::string text, line;
  std::set<std::string> used;
  const Pool* pool = nullptr;
  std::vector<std::string> block;
  while (std::getline(f, line)) {
    if (line.starts_with("\\pick ")) {
      const std::string name = line.substr(6);
      auto it = pools.find(name);
      if (it == pools.end()) die(in.string() + ": no pool " + name);
      pool = &it->second;
      block.clear();
    } else if (line == "\\endpick") {
      if (pool == nullptr) die(in.string() + ": \\endpick without \\pick");
      text += fmt::format("\\set pick_{} random(0, {})\n", pool->name, pool->entries.size() - 1);
      emitTree(text, *pool, block, 0, pool->entries.size(), vars, used);
      pool = nullptr;
    } else if (pool != nullptr) {
      block.push_back(line);
    } else {
      text += line + "\n";
    }
  }
  if (pool != nullptr) die(in.string() + ": \\pick without \\endpick");
  if (used.contains("empty")) {
    // After the leading comment lines, before the first command.
    size_t at = 0;
    while (text.compare(at, 2, "--") == 0) at = text.find('\n', at) + 1;
    text.insert(at, kEmptyInit);
  }
  writeFile(out, text);
  return used;
}

struct Options {
  std::string db;
  fs::path out, templates;
  std::string only;
  int perUser = kMemoriesPerUser;
};

// How many users hold the memories: 200 at 100 each, fewer as each one's history grows, so that a
// longer history does not also mean a much larger table (10 users at 20,000 each).
int usersFor(int perUser) {
  return std::clamp(20'000 / perUser, 10, 200);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--db") o.db = value();
    else if (a == "--out") o.out = value();
    else if (a == "--templates") o.templates = value();
    else if (a == "--only") o.only = value();
    else if (a == "--per-user") {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < 1 || n > 1'000'000) {
        die("--per-user takes a number from 1 to 1000000");
      }
      o.perUser = static_cast<int>(n);
    }
    else die("unknown argument " + std::string(a));
  }
  if (o.db.empty()) die("--db CONNINFO is required");
  if (o.only.empty() && (o.out.empty() || o.templates.empty())) die("--out and --templates are required");
  if (!o.only.empty() && o.only != "consolidate") die("--only takes: consolidate");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseArgs(argc, argv);
  const auto started = std::chrono::steady_clock::now();
  const Micros now = nowMicros();

  PGconn* c = PQconnectdb(opt.db.c_str());
  if (PQstatus(c) != CONNECTION_OK) die(std::string("connect: ") + PQerrorMessage(c));
  exec(c, "SET client_min_messages = warning");

  if (opt.only == "consolidate") {
    const std::vector<MemoryEntry> rows =
        genUser(kConsolidationUser, kConsolidationMemories, 0.10, now);
    exec(c, "BEGIN");
    exec(c, fmt::format("DELETE FROM memory_entries WHERE user_id = '{}'", kConsolidationUser));
    copyMemories(c, {&rows});
    exec(c, "COMMIT");
    exec(c, "ANALYZE memory_entries");
    PQfinish(c);
    return 0;
  }

  // The service's own schema, so that the rows can go in before it starts.
  for (std::string_view q : quillery::store::migrationQueries()) exec(c, std::string(q));
  // The text search indexes when the service under test makes them.
  const char* indexes = std::getenv("QUILLERY_TEXT_SEARCH_INDEXES");
  if (indexes != nullptr && quillery::config::parseSwitch(indexes).value_or(false)) {
    for (std::string_view q : quillery::store::searchIndexQueries()) exec(c, std::string(q));
  }

  const int userCount = usersFor(opt.perUser);
  std::vector<std::vector<MemoryEntry>> users;
  for (int u = 0; u < userCount; ++u) users.push_back(genUser(userName(u), opt.perUser, 0.05, now));
  const std::vector<MemoryEntry> consolidation =
      genUser(kConsolidationUser, kConsolidationMemories, 0.10, now);
  std::vector<std::vector<MemoryEntry>> latencyUsers;
  for (int u = 0; u < kLatencyUsers; ++u) {
    latencyUsers.push_back(
        genUser(fmt::format("bench_intake_{:02}", u), kMemoriesPerUser, 0.05, now));
  }
  std::vector<ThinkingRow> thinking;
  for (int u = 0; u < userCount; ++u) {
    for (ThinkingRow& t : genThinking(userName(u), kThinkingPerUser, now)) thinking.push_back(std::move(t));
  }
  const std::string admin(model::kThinkingDefaultUser);
  for (ThinkingRow& t : genThinking(admin, kAdminThinking, now)) thinking.push_back(std::move(t));

  std::vector<const std::vector<MemoryEntry>*> all;
  for (const auto& u : users) all.push_back(&u);
  all.push_back(&consolidation);
  for (const auto& u : latencyUsers) all.push_back(&u);

  exec(c, "BEGIN");
  exec(c, "TRUNCATE memory_entries, thinking_logs");
  copyMemories(c, all);
  copyThinking(c, thinking);
  exec(c, "COMMIT");
  exec(c, "VACUUM ANALYZE memory_entries");
  exec(c, "VACUUM ANALYZE thinking_logs");
  PQfinish(c);

  size_t memories = 0;
  for (const auto* u : all) memories += u->size();

  // Pools.
  std::map<std::string, Pool> pools;
  {
    Pool p{"users", {"u"}, {}};
    for (int u = 0; u < userCount; ++u) p.entries.push_back({userName(u)});
    pools[p.name] = std::move(p);
  }
  {
    Rng r("pool/read");
    std::vector<const MemoryEntry*> every;
    for (const auto& u : users)
      for (const MemoryEntry& m : u) every.push_back(&m);
    for (size_t i = 0; i < every.size(); ++i) std::swap(every[i], every[i + r.below(every.size() - i)]);
    Pool p{"read", {"id"}, {}};
    for (int i = 0; i < kReadPool; ++i) p.entries.push_back({every[static_cast<size_t>(i)]->ID});
    pools[p.name] = std::move(p);
  }
  {
    Rng r("pool/recall");
    Pool p{"recall", {"u", "q", "pat"}, {}};
    for (int i = 0; i < kRecallPool; ++i) {
      const int u = static_cast<int>(r.below(userCount));
      std::string q = genQueryWord(r, users[static_cast<size_t>(u)]);
      p.entries.push_back({userName(u), q, "%" + q + "%"});
    }
    pools[p.name] = std::move(p);
  }
  std::vector<std::string> newBodies;
  {
    Rng r("pool/new");
    Pool p{"new", {"u", "content", "summary", "category", "priority", "importance", "keywords",
                   "session", "source"}, {}};
    while (static_cast<int>(p.entries.size()) < kNewPool) {
      const int u = static_cast<int>(r.below(userCount));
      MemoryEntry m;
      std::string body = genIntakeBody(r, userName(u), m);
      if (similarToAny(users[static_cast<size_t>(u)], m)) continue;
      p.entries.push_back({m.UserID, m.Content, m.Summary, m.Category, fmt::format("{}", m.Priority),
                           fmt::format("{}", m.Importance), model::KeywordsJSON(m),
                           m.SessionID, m.Source});
    }
    pools[p.name] = std::move(p);
  }
  std::vector<std::pair<std::string, std::string>> dupBodies;  // user, body
  {
    Rng r("pool/dup");
    Pool p{"dup", {"u", "id", "content", "summary", "category", "priority", "importance",
                   "keywords", "source", "updated"}, {}};
    for (int i = 0; i < kDupPool; ++i) {
      const int u = static_cast<int>(r.below(userCount));
      Dup d = genDup(r, users[static_cast<size_t>(u)]);
      const MemoryEntry& e = d.merged;
      p.entries.push_back({e.UserID, e.ID, e.Content, e.Summary, e.Category,
                           fmt::format("{}", e.Priority), fmt::format("{}", e.Importance),
                           model::KeywordsJSON(e), e.Source,
                           timestampText(e.UpdatedAt.utcMicros)});
      dupBodies.emplace_back(e.UserID, d.body);
    }
    pools[p.name] = std::move(p);
  }

  fs::create_directories(opt.out / "pgbench");

  // wrk: the same pools as Lua tables, plus the vocabulary for new memories.
  std::string lua = "-- Written by load_seed; the parameter pools of the load scenarios.\nreturn {\n";
  {
    std::vector<std::string> names;
    for (const auto& e : pools["users"].entries) names.push_back(e[0]);
    lua += "users = " + luaList(names) + ",\n";
  }
  {
    std::vector<std::string> ids;
    for (const auto& e : pools["read"].entries) ids.push_back(e[0]);
    lua += "read = " + luaList(ids) + ",\n";
  }
  lua += "recall = {\n";
  for (const auto& e : pools["recall"].entries) lua += "{" + luaQuote(e[0]) + "," + luaQuote(e[1]) + "},\n";
  lua += "},\ndup = {\n";
  for (const auto& [u, body] : dupBodies) lua += "{" + luaQuote(u) + "," + luaQuote(body) + "},\n";
  lua += "},\n";
  lua += "zh = " + luaList(kZh) + ",\n";
  lua += "en = " + luaList(kEn) + ",\n";
  lua += "keywords = " + luaList(kKeywords) + ",\n";
  lua += "categories = " + luaList(kCategories) + ",\n";
  lua += "}\n";
  writeFile(opt.out / "data.lua", lua);

  // Sequential intake timing: one body per user, each user holding exactly 100 memories.
  {
    Rng r("latency");
    std::string tsv;
    for (int u = 0; u < kLatencyUsers; ++u) {
      const std::vector<MemoryEntry>& stored = latencyUsers[static_cast<size_t>(u)];
      const std::string user = fmt::format("bench_intake_{:02}", u);
      if (u < kLatencyUsers / 2) {
        for (;;) {
          MemoryEntry m;
          std::string body = genIntakeBody(r, user, m);
          if (similarToAny(stored, m)) continue;
          tsv += fmt::format("new\t{}\t{}\n", user, body);
          break;
        }
      } else {
        tsv += fmt::format("dup\t{}\t{}\n", user, genDup(r, stored).body);
      }
    }
    writeFile(opt.out / "intake_latency.tsv", tsv);
  }

  // pgbench: scripts expanded from the templates, and their variables (NUL-separated -D options).
  Variables vars;
  std::vector<fs::path> templates;
  for (const auto& entry : fs::directory_iterator(opt.templates)) {
    if (entry.path().extension() == ".sql") templates.push_back(entry.path());
  }
  std::sort(templates.begin(), templates.end());  // the same variable names on every run
  for (const fs::path& t : templates) {
    const std::string stem = t.stem().string();
    const std::set<std::string> used =
        expandTemplate(t, opt.out / "pgbench" / (stem + ".sql"), pools, vars);
    writeFile(opt.out / "pgbench" / (stem + ".args"), vars.args(used));
  }

  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << fmt::format(
      "seeded {} memories ({} users x {}, 1 x {}, {} x {}) and {} thinking logs in {:.2f} s; "
      "pools in {}\n",
      memories, userCount, opt.perUser, kConsolidationMemories, kLatencyUsers, kMemoriesPerUser,
      thinking.size(), secs, opt.out.string());
  return 0;
}

/*
 * Turns environment variables into one Config and refuses none of them: text settings are taken as
 * they are, while numbers and switches are parsed. A value that cannot be parsed leaves the
 * default in place and is recorded for the caller to log, numbers in warnings and switches in
 * Ignored. Default limits are taken from the components that apply them. The remaining functions
 * derive the listen address and a masked database URL from the result.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "model/rules.hpp"
#include "platform/http/server.hpp"
#include "platform/pg/error_text.hpp"
#include "platform/pg/pool.hpp"

namespace quillery::config {

namespace {
constexpr std::string_view kMask = "****";
constexpr size_t kShownBytes = 30;
}  // namespace

std::string getEnv(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  // A variable set to nothing counts as unset, so it cannot blank out a default.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return std::string(v);
}

std::string buildDatabaseURL() {
  std::string url = getEnv("DB_URL", "");
  if (!url.empty()) return url;
  // The parts are inserted without percent-encoding, so a character reserved in URLs must already
  // be encoded in its variable.
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", getEnv("POSTGRES_USER", "tessel"),
                     getEnv("POSTGRES_PASSWORD", defaultDBPassword),
                     getEnv("POSTGRES_HOST", "localhost"), getEnv("POSTGRES_PORT", "5432"),
                     getEnv("POSTGRES_DB", "tessel_ai"), getEnv("POSTGRES_SSLMODE", "disable"));
}

namespace {

// The value of `key` as a decimal integer from `least` to `most`, or `fallback` with a warning.
std::uint64_t number(const char* key, std::uint64_t fallback, std::uint64_t least,
                     std::uint64_t most, std::vector<std::string>& warnings) {
  const std::string text = getEnv(key, "");
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "30s" parses as 30 but stops before the "s", so it is
  // refused, as are signs, leading blanks and values too large for 64 bits. The fallback itself is
  // not checked against the range.
  if (ec != std::errc() || at != end || value < least || value > most) {
    warnings.push_back(
        fmt::format("配置: {} 的值 \"{}\" 无效（应为 {} 到 {} 的整数），使用默认值 {}", key, text,
                    least, most, fallback));
    return fallback;
  }
  return value;
}

std::chrono::seconds seconds(const char* key, std::chrono::seconds fallback, std::uint64_t most,
                             std::vector<std::string>& warnings) {
  // The fallback must not be negative, as it passes through an unsigned type; `most` must fit the
  // signed count.
  return std::chrono::seconds(static_cast<std::int64_t>(
      number(key, static_cast<std::uint64_t>(fallback.count()), 0, most, warnings)));
}

}  // namespace

Limits DefaultLimits() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Default-constructed settings supply the values, so a default changed there is followed here.
  // Limits counts these times in whole seconds, and the cast drops any fraction: 1500 ms would
  // become 1 s.
  const http::ServerSettings server;
  const pg::PoolSettings pool;
  Limits l;
  l.requestBufferBudget = server.requestBudget;
  l.requestBufferWait = duration_cast<seconds>(server.requestBudgetWait);
  l.maxStreams = server.maxStreams;
  l.streamStallTimeout = duration_cast<seconds>(server.streamStallTimeout);
  l.statementTimeout = duration_cast<seconds>(pool.statementTimeout);
  l.connectTimeout = duration_cast<seconds>(pool.connectTimeout);
  l.queryTextLimit = model::kQueryTextLimit;
  l.longPattern = model::kLongPattern;
  l.longPatternSearches = model::kLongPatternSearches;
  l.longSearchWait = model::kLongSearchWait;
  l.consolidations = model::kConsolidations;
  l.importBodyLimit = model::kImportBodyLimit;
  return l;
}

Limits loadLimits(std::vector<std::string>& warnings) {
  constexpr std::uint64_t kDay = 24 * 3600;
  const Limits d = DefaultLimits();
  Limits l;
  l.requestBufferBudget = number("QUILLERY_REQUEST_BUFFER_BUDGET", d.requestBufferBudget, 0,
                                 std::uint64_t{1} << 40, warnings);
  l.requestBufferWait =
      seconds("QUILLERY_REQUEST_BUFFER_WAIT", d.requestBufferWait, kDay, warnings);
  l.maxStreams = number("QUILLERY_MAX_STREAMS", d.maxStreams, 0, 1'000'000, warnings);
  l.streamStallTimeout =
      seconds("QUILLERY_STREAM_STALL_TIMEOUT", d.streamStallTimeout, kDay, warnings);
  // The database takes the timeout in milliseconds as a 32-bit number.
  l.statementTimeout = seconds("QUILLERY_STATEMENT_TIMEOUT", d.statementTimeout,
                               std::numeric_limits<std::int32_t>::max() / 1000, warnings);
  l.connectTimeout = seconds("QUILLERY_CONNECT_TIMEOUT", d.connectTimeout, kDay, warnings);
  l.queryTextLimit =
      number("QUILLERY_QUERY_TEXT_LIMIT", d.queryTextLimit, 0, std::uint64_t{1} << 40, warnings);
  // Zero does not turn this one off: the least is 1, so 0 draws a warning and the default stays.
  l.longPattern =
      number("QUILLERY_LONG_PATTERN", d.longPattern, 1, std::uint64_t{1} << 40, warnings);
  l.longPatternSearches =
      number("QUILLERY_LONG_PATTERN_SEARCHES", d.longPatternSearches, 0, 1'000'000, warnings);
  // This variable is in milliseconds, so the one-day ceiling becomes 86,400 * 1000 = 86,400,000.
  l.longSearchWait = std::chrono::milliseconds(
      number("QUILLERY_LONG_SEARCH_WAIT", static_cast<std::uint64_t>(d.longSearchWait.count()), 0,
             kDay * 1000, warnings));
  l.consolidations = number("QUILLERY_CONSOLIDATIONS", d.consolidations, 0, 1'000'000, warnings);
  l.importBodyLimit =
      number("QUILLERY_IMPORT_BODY_LIMIT", d.importBodyLimit, 0, std::uint64_t{1} << 40, warnings);
  return l;
}

std::optional<bool> parseSwitch(std::string_view value) {
  std::string v;
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  for (char ch : value)
    v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (v == "1" || v == "true" || v == "on" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "off" || v == "no") return false;
  return std::nullopt;
}

namespace {
// An unset or empty switch keeps its default; a value not understood does too, and is reported.
void readSwitch(Config& c, const char* key, bool& out) {
  std::string v = getEnv(key, "");
  if (v.empty()) return;
  // Tests whether the optional holds a value, not the value itself, so "off" enters this branch
  // and stores false.
  if (auto on = parseSwitch(v)) {
    out = *on;
  } else {
    c.Ignored.push_back(std::string(key) + "=" + v);
  }
}
}  // namespace

Config Load() {
  Config c;
  c.Port = getEnv("PORT", "8091");
  c.DatabaseURL = buildDatabaseURL();
  c.ListenAddr = getEnv("LISTEN_ADDR", "");
  c.MetricsAddr = getEnv("METRICS_ADDR", "");
  c.APIKeysFile = getEnv("API_KEYS_FILE", "");
  // Passes the Config's own list, so warnings about limits travel with the result.
  c.limits = loadLimits(c.warnings);
  readSwitch(c, "PGBOUNCER_TRANSACTION_MODE", c.TransactionPooling);
  readSwitch(c, "INTAKE_USER_LOCK", c.IntakeUserLock);
  readSwitch(c, "QUILLERY_TEXT_SEARCH_INDEXES", c.TextSearchIndexes);
  return c;
}

std::string listenAddress(const Config& c) {
  const std::string_view host = c.ListenAddr;
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port.
  // "::1" becomes "[::1]:8091", "[::1]" is not wrapped twice, and an empty host gives ":8091".
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, c.Port);
  }
  return fmt::format("{}:{}", host, c.Port);
}

std::string maskDBURL(std::string_view url) {
  // The same finder hides passwords from the database client's error texts. Pieces come ordered
  // by start, an enclosing one before those it holds; each stretch they cover, touching pieces
  // together, is masked once.
  std::string masked;
  size_t shown = 0;
  bool any = false;
  for (const pg::PasswordPiece& p : pg::passwordPieces(url)) {
    // `shown` is the end of what has been copied or masked. Pieces 10-14 and 12-16 give one mask:
    // the second starts at 12, not past 14, so it only moves `shown` to 16. `any` exempts the
    // first piece, which would otherwise get no mask if it began at 0.
    if (any && p.begin <= shown) {
      // The maximum keeps an enclosed piece from moving back: after 10-20, a piece 12-15 leaves
      // `shown` at 20, so the tail of the password is not copied out.
      shown = std::max(shown, p.end);
      continue;
    }
    any = true;
    masked.append(url.substr(shown, p.begin - shown));
    masked.append(kMask);
    shown = p.end;
  }
  masked.append(url.substr(shown));
  // Cutting comes last, so the finder sees the whole URL. The result has at most 33 bytes, dots
  // included.
  if (masked.size() > kShownBytes) {
    masked.resize(kShownBytes);
    masked.append("...");
  }
  return masked;
}

}  // namespace quillery::config

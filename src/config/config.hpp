#pragma once
// Process configuration, read once from the environment at start-up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::config {

// The password used when neither DB_URL nor POSTGRES_PASSWORD is set; a build-time setting.
inline constexpr std::string_view defaultDBPassword = QUILLERY_DEFAULT_DB_PASSWORD;

// What one client may cost the service and its database. Each comes from its own variable (the
// name beside it), a decimal integer; 0 turns the limit off except where said otherwise. A value
// that is not such a number, or lies out of range, is logged once and the default is used: a typo
// in a limit must not keep the service from starting, nor leave it without the limit. The
// defaults are those of the pieces that apply the limits (DefaultLimits).
struct Limits {
  // QUILLERY_REQUEST_BUFFER_BUDGET: bytes of requests (head and body) held across all connections,
  // beyond the 16 KiB every connection may hold on its own.
  std::uint64_t requestBufferBudget = 0;
  // QUILLERY_REQUEST_BUFFER_WAIT: seconds a request waits for room in that budget before it is
  // refused with 503; 0 refuses at once.
  std::chrono::seconds requestBufferWait{0};
  // QUILLERY_MAX_STREAMS: answers too large to be sent whole that may be in flight at once; past it
  // such an answer is refused with 503 before any of it is sent.
  std::uint64_t maxStreams = 0;
  // QUILLERY_STREAM_STALL_TIMEOUT: seconds such an answer may wait for its client to take bytes
  // before it is abandoned and the connection closed.
  std::chrono::seconds streamStallTimeout{0};
  // QUILLERY_STATEMENT_TIMEOUT: seconds the database may spend on one statement of a request.
  std::chrono::seconds statementTimeout{0};
  // QUILLERY_CONNECT_TIMEOUT: seconds one attempt to open a database connection may take.
  std::chrono::seconds connectTimeout{0};
  // QUILLERY_QUERY_TEXT_LIMIT: characters (code points) a recall's "query_text" may have.
  std::uint64_t queryTextLimit = 0;
  // QUILLERY_LONG_PATTERN: characters from which a recall's text search counts as long; its cost
  // to the database grows with the pattern's length times the length of the text it is matched
  // against, and the database does not stop it midway through one row.
  std::uint64_t longPattern = 0;
  // QUILLERY_LONG_PATTERN_SEARCHES: long text searches the database may work on at once; past it a
  // recall that needs one is refused with 503. 0: no bound.
  std::uint64_t longPatternSearches = 0;
  // QUILLERY_LONG_SEARCH_WAIT: milliseconds such a recall waits, in arrival order, for a place
  // before the 503. 0: refused at once.
  std::chrono::milliseconds longSearchWait{0};
  // QUILLERY_CONSOLIDATIONS: consolidations that run at once; more wait their turn. 0: no bound.
  std::uint64_t consolidations = 0;
  // QUILLERY_IMPORT_BODY_LIMIT: bytes of one user's import (POST /api/v1/users/{id}/import); 0
  // gives it the limit of every other request.
  std::uint64_t importBodyLimit = 0;
};

// Every limit at its default.
Limits DefaultLimits();

struct Config {
  std::string Port;         // as configured, e.g. "8091"; joined into ":" + Port
  std::string DatabaseURL;  // handed to the PostgreSQL client unchanged
  // LISTEN_ADDR: the host or address to listen on; "" for every local address.
  std::string ListenAddr;
  // METRICS_ADDR: where the Prometheus metrics are served ("127.0.0.1:9464", ":9464"), on a
  // listener of their own; "" leaves metrics off.
  std::string MetricsAddr;
  // API_KEYS_FILE: the file of API keys; "" leaves access control off.
  std::string APIKeysFile;
  Limits limits;
  // One line per setting that could not be used, for the start-up log.
  std::vector<std::string> warnings;
  // PGBOUNCER_TRANSACTION_MODE: the database is reached through a pooler that lends a server
  // connection per transaction (PgBouncer's pool_mode = transaction). Off by default.
  bool TransactionPooling = false;
  // INTAKE_USER_LOCK: intake searches and writes under a per-user lock in the database. On by
  // default; off only to measure its cost.
  bool IntakeUserLock = true;
  // QUILLERY_TEXT_SEARCH_INDEXES: recall's text search through trigram indexes, made after the
  // schema. Off by default: they make a recall over a long history far cheaper and every intake
  // and every recall over a short one dearer.
  bool TextSearchIndexes = false;
  // "NAME=value" of every switch whose value was not understood; its default was kept.
  std::vector<std::string> Ignored;
};

// The limits from the environment; a setting that cannot be used adds a line to `warnings` and
// keeps its default.
Limits loadLimits(std::vector<std::string>& warnings);

// A switch's value: 1, true, on, yes or 0, false, off, no, in any letter case; nullopt otherwise.
std::optional<bool> parseSwitch(std::string_view value);

// The value of `key` when set and non-empty, else `fallback`. No trimming.
std::string getEnv(const char* key, std::string_view fallback);

// DB_URL verbatim when non-empty, else a URL composed byte for byte from POSTGRES_*.
std::string buildDatabaseURL();

// Never fails; see Config::warnings.
Config Load();

// The server's listen address: ":" + Port, or ListenAddr before it ("[::1]:8091" for an IPv6
// address written without brackets).
std::string listenAddress(const Config& c);

// The connection string as the start-up line shows it: every password replaced by a mask, then cut
// to 30 bytes (followed by "..." when cut).
std::string maskDBURL(std::string_view url);

}  // namespace quillery::config

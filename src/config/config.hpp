#pragma once
// Process configuration, read once from the environment at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::config {

// The password used when neither DB_URL nor POSTGRES_PASSWORD is set; a build-time setting.
inline constexpr std::string_view defaultDBPassword = QUILLERY_DEFAULT_DB_PASSWORD;

struct Config {
  std::string Port;         // as configured, e.g. "8091"; joined into ":" + Port
  std::string DatabaseURL;  // handed to the PostgreSQL client unchanged
  // PGBOUNCER_TRANSACTION_MODE: the database is reached through a pooler that lends a server
  // connection per transaction (PgBouncer's pool_mode = transaction). Off by default.
  bool TransactionPooling = false;
  // INTAKE_USER_LOCK: intake searches and writes under a per-user lock in the database. On by
  // default; off only to measure its cost.
  bool IntakeUserLock = true;
  // "NAME=value" of every switch whose value was not understood; its default was kept.
  std::vector<std::string> Ignored;
};

// A switch's value: 1, true, on, yes or 0, false, off, no, in any letter case; nullopt otherwise.
std::optional<bool> parseSwitch(std::string_view value);

// The value of `key` when set and non-empty, else `fallback`. No trimming.
std::string getEnv(const char* key, std::string_view fallback);

// DB_URL verbatim when non-empty, else a URL composed byte for byte from POSTGRES_*.
std::string buildDatabaseURL();

Config Load();

// The connection string as the start-up line shows it: every password replaced by a mask, then cut
// to 30 bytes (followed by "..." when cut).
std::string maskDBURL(std::string_view url);

}  // namespace quillery::config

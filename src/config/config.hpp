#pragma once
// Process configuration, read once from the environment at start-up.

#include <string>
#include <string_view>

namespace quillery::config {

// The password used when neither DB_URL nor POSTGRES_PASSWORD is set; a build-time setting.
inline constexpr std::string_view defaultDBPassword = QUILLERY_DEFAULT_DB_PASSWORD;

struct Config {
  std::string Port;         // as configured, e.g. "8091"; joined into ":" + Port
  std::string DatabaseURL;  // handed to the PostgreSQL client unchanged
  // LISTEN_ADDR: the host or address to listen on; "" for every local address.
  std::string ListenAddr;
  // API_KEYS_FILE: the file of API keys; "" leaves access control off.
  std::string APIKeysFile;
};

// The value of `key` when set and non-empty, else `fallback`. No trimming.
std::string getEnv(const char* key, std::string_view fallback);

// DB_URL verbatim when non-empty, else a URL composed byte for byte from POSTGRES_*.
std::string buildDatabaseURL();

Config Load();

// The server's listen address: ":" + Port, or ListenAddr before it ("[::1]:8091" for an IPv6
// address written without brackets).
std::string listenAddress(const Config& c);

// The connection string as the start-up line shows it: every password replaced by a mask, then cut
// to 30 bytes (followed by "..." when cut).
std::string maskDBURL(std::string_view url);

}  // namespace quillery::config

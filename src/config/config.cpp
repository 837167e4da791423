#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/pg/error_text.hpp"

namespace quillery::config {

namespace {
constexpr std::string_view kMask = "****";
constexpr size_t kShownBytes = 30;
}  // namespace

std::string getEnv(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return std::string(v);
}

std::string buildDatabaseURL() {
  std::string url = getEnv("DB_URL", "");
  if (!url.empty()) return url;
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", getEnv("POSTGRES_USER", "tessel"),
                     getEnv("POSTGRES_PASSWORD", defaultDBPassword),
                     getEnv("POSTGRES_HOST", "localhost"), getEnv("POSTGRES_PORT", "5432"),
                     getEnv("POSTGRES_DB", "tessel_ai"), getEnv("POSTGRES_SSLMODE", "disable"));
}

Config Load() {
  Config c;
  c.Port = getEnv("PORT", "8091");
  c.DatabaseURL = buildDatabaseURL();
  c.ListenAddr = getEnv("LISTEN_ADDR", "");
  c.APIKeysFile = getEnv("API_KEYS_FILE", "");
  return c;
}

std::string listenAddress(const Config& c) {
  const std::string_view host = c.ListenAddr;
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
    if (any && p.begin <= shown) {
      shown = std::max(shown, p.end);
      continue;
    }
    any = true;
    masked.append(url.substr(shown, p.begin - shown));
    masked.append(kMask);
    shown = p.end;
  }
  masked.append(url.substr(shown));
  if (masked.size() > kShownBytes) {
    masked.resize(kShownBytes);
    masked.append("...");
  }
  return masked;
}

}  // namespace quillery::config

#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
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

std::optional<bool> parseSwitch(std::string_view value) {
  std::string v;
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
  readSwitch(c, "PGBOUNCER_TRANSACTION_MODE", c.TransactionPooling);
  readSwitch(c, "INTAKE_USER_LOCK", c.IntakeUserLock);
  return c;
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

#include "handler/query_int.hpp"

#include "platform/http/form.hpp"

namespace quillery::handler {

int64_t queryInt(std::string_view rawQuery, std::string_view key, int64_t fallback) {
  const auto value = http::FormValue(rawQuery, key);
  if (!value || value->empty()) return fallback;
  // Unsigned arithmetic wraps without undefined behaviour; the final conversion is modular.
  uint64_t result = 0;
  for (char c : *value) {
    // Every byte of a non-ASCII character is >= 0x80, so checking bytes rejects those too.
    if (c < '0' || c > '9') return fallback;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(result);
}

}  // namespace quillery::handler

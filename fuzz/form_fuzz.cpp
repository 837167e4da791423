// The query-string reader and queryInt. The first byte gives the length of the key (0-15 bytes
// taken from what follows), the rest is the raw query. Checks that a value found reads back from
// its own percent-encoded pair, that a value found is never longer than the query, and that
// queryInt agrees with the value FormValue finds.

#include <string>

#include "fuzz_target.hpp"
#include "handler/query_int.hpp"
#include "platform/http/form.hpp"

namespace {

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace

QUILLERY_FUZZ_TARGET(form) {
  if (input.empty()) return;
  const std::size_t keyLength =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
  const std::string_view key = input.substr(1, keyLength);
  const std::string_view query = input.substr(1 + keyLength);

  const std::optional<std::string> value = quillery::http::FormValue(query, key);
  if (value) {
    FUZZ_CHECK(value->size() <= query.size());
    const std::string pair = PercentEncode(key) + "=" + PercentEncode(*value);
    FUZZ_CHECK(quillery::http::FormValue(pair, key) == value);
    // A pair placed before the query wins over anything in it; one placed after loses.
    FUZZ_CHECK(quillery::http::FormValue(pair + "&" + std::string(query), key) == value);
    FUZZ_CHECK(quillery::http::FormValue(std::string(query) + "&" + pair, key) == value);
  }

  // queryInt: the found value as a wrapping decimal number, the fallback for anything else.
  bool digits = value && !value->empty();
  uint64_t expected = 0;
  if (digits) {
    for (char c : *value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      expected = expected * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  for (const int64_t fallback : {int64_t{-7}, int64_t{50}}) {
    const int64_t got = quillery::handler::queryInt(query, key, fallback);
    FUZZ_CHECK(got == (digits ? static_cast<int64_t>(expected) : fallback));
  }
}

#include "store/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>

namespace quillery::store {

namespace {

// Type oids of the binary values read here (pg_type.oid; fixed in every database).
constexpr uint32_t kName = 19;
constexpr uint32_t kInt8 = 20;
constexpr uint32_t kInt2 = 21;
constexpr uint32_t kInt4 = 23;
constexpr uint32_t kText = 25;
constexpr uint32_t kFloat8 = 701;
constexpr uint32_t kBpchar = 1042;
constexpr uint32_t kVarchar = 1043;
constexpr uint32_t kTimestamptz = 1184;
constexpr uint32_t kUuid = 2950;

// Binary numbers are big-endian, whatever the machine.
uint64_t bigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A binary timestamptz counts microseconds from 2000-01-01T00:00:00Z.
constexpr int64_t kMicrosFrom1970To2000 = 946684800LL * 1000000;
// The text form read by ParseInstant has four-digit years: of what the server can send, only
// 0001-01-01T00:00:00Z up to (not including) 10000-01-01T00:00:00Z; infinity and -infinity are the
// largest and smallest int64, well outside.
constexpr int64_t kFirstMicros = model::Instant::kZeroMicros - kMicrosFrom1970To2000;
constexpr int64_t kEndMicros = 253402300800LL * 1000000 - kMicrosFrom1970To2000;

}  // namespace

void RowReader::fail(int col, std::string_view what) {
  if (!error_) error_ = Error(fmt::format("column {} of row {}: {}", col + 1, row_ + 1, what));
}

bool RowReader::present(int col) {
  if (rows_.isNull(row_, col)) {
    fail(col, "NULL where a value is required");
    return false;
  }
  return true;
}

std::optional<std::string_view> RowReader::binaryValue(int col,
                                                       std::initializer_list<uint32_t> types,
                                                       size_t size, std::string_view what) {
  const uint32_t type = rows_.type(col);
  std::string_view bytes = rows_.value(row_, col);
  const bool known = std::find(types.begin(), types.end(), type) != types.end();
  if (!known || (size != 0 && bytes.size() != size)) {
    fail(col, fmt::format("{} (a binary value of type {}, {} bytes)", what, type, bytes.size()));
    return std::nullopt;
  }
  return bytes;
}

std::string RowReader::text(int col) {
  std::string out;
  text(col, out);
  return out;
}

void RowReader::text(int col, std::string& out) {
  out.clear();
  if (rows_.binary(col) && rows_.type(col) == kUuid) {
    if (!present(col)) return;
    auto bytes = binaryValue(col, {kUuid}, 16, "not a text");
    if (!bytes) return;
    // As the server writes a uuid in text: lowercase hex, 8-4-4-4-12.
    static constexpr char kHex[] = "0123456789abcdef";
    out.resize(36);
    char* w = out.data();
    for (size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) *w++ = '-';
      const auto b = static_cast<unsigned char>((*bytes)[i]);
      *w++ = kHex[b >> 4];
      *w++ = kHex[b & 0xF];
    }
    return;
  }
  out.assign(textView(col));
}

std::string_view RowReader::textView(int col) {
  if (!present(col)) return {};
  if (!rows_.binary(col)) return rows_.text(row_, col);
  // The binary form of the text types is their text.
  auto bytes = binaryValue(col, {kText, kVarchar, kBpchar, kName}, 0, "not a text");
  return bytes ? *bytes : std::string_view();
}

// A whole column read as a number; `what` names the kind when it is not one.
template <class T>
T RowReader::number(int col, std::string_view what) {
  if (!present(col)) return 0;
  std::string_view s = rows_.text(row_, col);
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) fail(col, what);
  return v;
}

int64_t RowReader::int64(int col) {
  if (!rows_.binary(col) || !present(col)) return number<int64_t>(col, "not an integer");
  const uint32_t type = rows_.type(col);
  const size_t size = type == kInt2 ? 2 : type == kInt4 ? 4 : 8;
  auto bytes = binaryValue(col, {kInt2, kInt4, kInt8}, size, "not an integer");
  if (!bytes) return 0;
  // Sign-extended from the value's own width.
  const uint64_t raw = bigEndian(*bytes);
  if (size == 2) return static_cast<int16_t>(raw);
  if (size == 4) return static_cast<int32_t>(raw);
  return static_cast<int64_t>(raw);
}

double RowReader::float64(int col) {
  // The database writes exact decimals; from_chars rounds them to the nearest double.
  // Binary float8 is the double itself, which is what that decimal reads as. Not float4: its
  // text is the shortest decimal for the float, which reads as a different double than the
  // float's own value.
  if (!rows_.binary(col) || !present(col)) return number<double>(col, "not a number");
  auto bytes = binaryValue(col, {kFloat8}, 8, "not a number");
  if (!bytes) return 0;
  return std::bit_cast<double>(bigEndian(*bytes));
}

model::Instant RowReader::instant(int col) {
  if (!present(col)) return {};
  if (rows_.binary(col)) {
    auto bytes = binaryValue(col, {kTimestamptz}, 8, "not a timestamp");
    if (!bytes) return {};
    const auto since2000 = static_cast<int64_t>(bigEndian(*bytes));
    if (since2000 < kFirstMicros || since2000 >= kEndMicros) {
      fail(col, "not a timestamp");
      return {};
    }
    return model::Instant{since2000 + kMicrosFrom1970To2000, 0};
  }
  auto t = model::ParseInstant(rows_.text(row_, col));
  if (!t) {
    fail(col, "not a timestamp");
    return {};
  }
  return *t;
}

std::optional<model::Instant> RowReader::optionalInstant(int col) {
  if (rows_.isNull(row_, col)) return std::nullopt;
  return instant(col);
}

Result<Inserted> readInserted(const pg::Rows& rows) {
  if (rows.size() != 1) return std::unexpected(Error("insert returned no row"));
  return readRow(rows, 0, [](RowReader& r) { return Inserted{r.text(0), r.instant(1)}; });
}

std::string intParam(int64_t v) {
  return fmt::format("{}", v);
}

}  // namespace quillery::store

#include "store/rows.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quillery::store {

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

std::string RowReader::text(int col) {
  if (!present(col)) return {};
  return std::string(rows_.text(row_, col));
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
  return number<int64_t>(col, "not an integer");
}

double RowReader::float64(int col) {
  // The database writes exact decimals; from_chars rounds them to the nearest double.
  return number<double>(col, "not a number");
}

model::Instant RowReader::instant(int col) {
  if (!present(col)) return {};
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

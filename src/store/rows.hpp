#pragma once
// Reading typed columns out of a complete result. A NULL where a value is required, or text that
// does not read as the column's type, makes the row unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/instant.hpp"
#include "platform/error/error.hpp"
#include "platform/pg/pool.hpp"

namespace quillery::store {

class RowReader {
 public:
  RowReader(const pg::Rows& rows, int row) : rows_(rows), row_(row) {}

  std::string text(int col);
  int64_t int64(int col);
  double float64(int col);
  model::Instant instant(int col);
  std::optional<model::Instant> optionalInstant(int col);

  // The first problem met, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  bool present(int col);
  void fail(int col, std::string_view what);
  template <class T>
  T number(int col, std::string_view what);

  const pg::Rows& rows_;
  int row_;
  std::optional<Error> error_;
};

// Row `row` read by `read(RowReader&)`, or the first problem met reading it.
template <class Read>
auto readRow(const pg::Rows& rows, int row, Read&& read)
    -> Result<std::invoke_result_t<Read&, RowReader&>> {
  RowReader r(rows, row);
  auto value = read(r);
  if (r.error()) return std::unexpected(*r.error());
  return value;
}

// Every row, each read by `read(RowReader&)`, or none: one unreadable row fails the whole result
// with `prefix` followed by its problem.
template <class Read>
auto readRows(const pg::Rows& rows, std::string_view prefix, Read&& read)
    -> Result<std::vector<std::invoke_result_t<Read&, RowReader&>>> {
  std::vector<std::invoke_result_t<Read&, RowReader&>> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    auto value = readRow(rows, i, read);
    if (!value) return std::unexpected(Error::Wrap(prefix, std::move(value.error())));
    out.push_back(std::move(*value));
  }
  return out;
}

// What an insert's "RETURNING id, created_at" hands back; a missing row is an error.
struct Inserted {
  std::string id;
  model::Instant createdAt;
};
Result<Inserted> readInserted(const pg::Rows& rows);

// An integer parameter in the text form the server reads.
std::string intParam(int64_t v);

}  // namespace quillery::store

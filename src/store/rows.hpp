#pragma once
// Reading typed columns out of a complete result. A NULL where a value is required, or text that
// does not read as the column's type, makes the row unreadable.

#include <cstdint>
#include <optional>
#include <string>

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

  const pg::Rows& rows_;
  int row_;
  std::optional<Error> error_;
};

}  // namespace quillery::store

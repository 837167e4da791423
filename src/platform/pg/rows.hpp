#pragma once
// A complete statement result, every row already received.

#include <cstdint>
#include <memory>
#include <string_view>

struct pg_result;  // libpq's PGresult, kept out of every includer

namespace quillery::pg {

// Cheap to copy: copies share one underlying result, freed with the last copy.
class Rows {
 public:
  Rows() = default;
  // Takes ownership of `result` (may be null: no rows, no columns).
  explicit Rows(pg_result* result);

  int size() const;
  int columns() const;
  // Name of column `col`, as the statement labelled it.
  std::string_view columnName(int col) const;
  bool isNull(int row, int col) const;
  // The column's text form; empty for NULL (check isNull first). Meant for columns in text
  // format (see binary()).
  std::string_view text(int row, int col) const;
  // The value's bytes as the server sent them, whatever the format, with their length: binary
  // values may contain NUL bytes. Empty for NULL.
  std::string_view value(int row, int col) const { return text(row, col); }
  // True when column `col` came in binary format (asked for with QueryOptions::binary, and
  // granted only where the connection can honour it), false for text.
  bool binary(int col) const;
  // The column's type oid, as the server reports it (pg_type.oid); 0 when there is no such column.
  uint32_t type(int col) const;
  // Rows changed by INSERT/UPDATE/DELETE (and the like); 0 when the command reports none.
  int64_t affected() const;

 private:
  std::shared_ptr<pg_result> result_;
};

}  // namespace quillery::pg

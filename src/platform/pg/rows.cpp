/*
 * Wraps a libpq result in accessors that answer empty, zero, false or NULL when there is none.
 * Returned views point into the shared result, so they last only while some copy holds it.
 */
#include "platform/pg/rows.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace quillery::pg {

Rows::Rows(pg_result* result) {
  if (result != nullptr) result_.reset(result, PQclear);
}

int Rows::size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

int Rows::columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}

std::string_view Rows::columnName(int col) const {
  const char* name = result_ ? PQfname(result_.get(), col) : nullptr;
  // PQfname gives null for a column out of range, and a string_view must not be built from null.
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Rows::isNull(int row, int col) const {
  return !result_ || PQgetisnull(result_.get(), row, col) != 0;
}

std::string_view Rows::text(int row, int col) const {
  if (!result_) return {};
  // libpq already knows the length; no need to scan for the terminator again.
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

bool Rows::binary(int col) const {
  return result_ && PQfformat(result_.get(), col) == 1;
}

uint32_t Rows::type(int col) const {
  return result_ ? PQftype(result_.get(), col) : 0;
}

int64_t Rows::affected() const {
  if (!result_) return 0;
  // The count arrives as text: "12" gives 12, while the empty string of a command without a count
  // fails to parse and gives 0.
  std::string_view count = PQcmdTuples(result_.get());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size()) return 0;
  return n;
}

}  // namespace quillery::pg

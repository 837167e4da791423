#pragma once
// Reading typed columns out of a complete result. A NULL where a value is required, or text that
// does not read as the column's type, makes the row unreadable.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/instant.hpp"
#include "platform/context/context.hpp"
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

// Runs a listing on `pool`, reading each row with `read(RowReader&)` as it arrives and handing the
// record to `sink` (awaited with a const reference). Fails with `queryPrefix` + the statement's
// failure, `scanPrefix` + the problem of an unreadable row, or the sink's failure as it is.
template <class Read, class Sink>
boost::asio::awaitable<Status> streamRows(pg::Pool& pool, Context ctx, std::string_view sql,
                                          std::span<const pg::Param> params,
                                          std::string_view queryPrefix, std::string_view scanPrefix,
                                          Read read, Sink& sink) {
  // Failures of the row or the sink, which are not the statement's.
  std::optional<Error> own;
  pg::RowSink rows = [&](const pg::Rows& row) -> boost::asio::awaitable<Status> {
    auto record = readRow(row, 0, read);
    if (!record) {
      own = Error::Wrap(scanPrefix, std::move(record.error()));
      co_return std::unexpected(*own);
    }
    Status taken = co_await sink(*record);
    if (!taken) own = taken.error();
    co_return taken;
  };
  Status done = co_await pool.Stream(std::move(ctx), sql, params, std::move(rows));
  if (done) co_return done;
  if (own) co_return std::unexpected(*own);
  co_return std::unexpected(Error::Wrap(queryPrefix, done.error()));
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

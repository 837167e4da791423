#pragma once
// Reading typed columns out of a complete result, in whichever format each column came (text, or
// binary where the statement asked for it and the connection granted it): both give the same
// values. A NULL where a value is required, a value that does not read as the type asked for, or a
// binary value of a type not read here makes the row unreadable.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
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

  // Text types as they are; in binary also a uuid, as the server writes it in text.
  std::string text(int col);
  // The same into `out`, whose room is reused (empty when the row fails).
  void text(int col, std::string& out);
  // A text type's bytes where the row holds them, valid while the rows are (empty when the row
  // fails); a binary uuid, which has to be written out, fails the row here.
  std::string_view textView(int col);
  // int2, int4, int8.
  int64_t int64(int col);
  // float8 (numeric, float4 and others in text only).
  double float64(int col);
  // timestamptz; in binary, in UTC (offset 0), which is what a text-format value carries in the
  // only sessions that get binary.
  model::Instant instant(int col);
  std::optional<model::Instant> optionalInstant(int col);

  // The first problem met, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  bool present(int col);
  void fail(int col, std::string_view what);
  template <class T>
  T number(int col, std::string_view what);
  // The bytes of a binary value of column `col`, or nullopt (and the row fails) when the
  // column's type is not one of `types` or the value is not `size` bytes long (0: any length).
  std::optional<std::string_view> binaryValue(int col, std::initializer_list<uint32_t> types,
                                              size_t size, std::string_view what);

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

// Runs a listing on `pool`, reading each row into one record with `fill(RowReader&, Record&)` as
// it arrives and handing the record to `sink` (awaited with a const reference). The record is
// refilled row after row, so its strings keep their room: `fill` must set every field. Fails with
// `queryPrefix` + the statement's failure, `scanPrefix` + the problem of an unreadable row, or the
// sink's failure as it is. `binary`: as QueryOptions::binary.
template <class Record, class Fill, class Sink>
boost::asio::awaitable<Status> streamRows(pg::Pool& pool, Context ctx, std::string_view sql,
                                          std::span<const pg::Param> params,
                                          std::string_view queryPrefix, std::string_view scanPrefix,
                                          Fill fill, Sink& sink, bool binary = false) {
  // Failures of the row or the sink, which are not the statement's.
  std::optional<Error> own;
  Record record;
  pg::RowSink rows = [&](const pg::Rows& row) -> boost::asio::awaitable<Status> {
    RowReader r(row, 0);
    fill(r, record);
    if (r.error()) {
      own = Error::Wrap(scanPrefix, Error(*r.error()));
      co_return std::unexpected(*own);
    }
    Status taken = co_await sink(std::as_const(record));
    if (!taken) own = taken.error();
    co_return taken;
  };
  pg::QueryOptions how{.binary = binary};
  Status done = co_await pool.Stream(std::move(ctx), sql, params, std::move(rows), std::move(how));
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

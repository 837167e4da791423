// store::RowReader on binary values no server sends for their type (a length that does not fit):
// each fails its row with a readable problem, read within the value's bytes. Results are built
// with libpq's own result-making calls; what a real server sends is tested against one.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <string>

#include "platform/pg/rows.hpp"
#include "store/rows.hpp"

namespace quillery::store {
namespace {

// A one-row, one-column result in binary format holding `bytes` as a value of type `type`.
pg::Rows binaryRow(Oid type, const std::string& bytes) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  char name[] = "v";
  PGresAttDesc column{name, 0, 0, 1, type, -1, -1};
  EXPECT_EQ(PQsetResultAttrs(res, 1, &column), 1);
  std::string value = bytes;
  EXPECT_EQ(PQsetvalue(res, 0, 0, value.data(), static_cast<int>(value.size())), 1);
  return pg::Rows(res);
}

TEST(RowReaderTest, BinaryValuesOfTheWrongLengthFailTheRow) {
  struct Case {
    Oid type;
    std::string bytes;
    std::function<void(RowReader&)> read;
    const char* problem;
  };
  const auto text = [](RowReader& r) { r.text(0); };
  const auto integer = [](RowReader& r) { r.int64(0); };
  const auto number = [](RowReader& r) { r.float64(0); };
  const auto instant = [](RowReader& r) { r.instant(0); };
  const Case cases[] = {
      {1184, std::string(4, '\0'), instant,
       "not a timestamp (a binary value of type 1184, 4 bytes)"},
      {1184, std::string(9, '\0'), instant,
       "not a timestamp (a binary value of type 1184, 9 bytes)"},
      {21, std::string(4, '\0'), integer, "not an integer (a binary value of type 21, 4 bytes)"},
      {23, std::string(8, '\0'), integer, "not an integer (a binary value of type 23, 8 bytes)"},
      {20, std::string(7, '\1'), integer, "not an integer (a binary value of type 20, 7 bytes)"},
      {701, "", number, "not a number (a binary value of type 701, 0 bytes)"},
      {2950, std::string(15, 'x'), text, "not a text (a binary value of type 2950, 15 bytes)"},
      {2950, std::string(17, 'x'), text, "not a text (a binary value of type 2950, 17 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    pg::Rows rows = binaryRow(c.type, c.bytes);
    ASSERT_TRUE(rows.binary(0));
    RowReader r(rows, 0);
    c.read(r);
    ASSERT_TRUE(r.error());
    EXPECT_EQ(r.error()->message(), std::string("column 1 of row 1: ") + c.problem);
  }

  // A binary text value is its bytes, NUL bytes included.
  pg::Rows nul = binaryRow(25, std::string("a\0b", 3));
  RowReader r(nul, 0);
  EXPECT_EQ(r.text(0), std::string("a\0b", 3));
  EXPECT_FALSE(r.error());
}

}  // namespace
}  // namespace quillery::store

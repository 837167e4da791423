// store::RowReader on the same values sent by a real PostgreSQL in text and in binary format: both
// read as the same value, and both refuse the same values.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/instant.hpp"
#include "platform/pg/pool.hpp"
#include "store/rows.hpp"
#include "store_fixture.hpp"

namespace quillery::storetest {
namespace {

using store::RowReader;

// What a reader gives for column 0 of a row: the value written out, or "error: " and the row's
// problem.
using Read = std::function<std::string(RowReader&)>;

const Read kText = [](RowReader& r) { return r.text(0); };
const Read kInt = [](RowReader& r) { return fmt::format("{}", r.int64(0)); };
// Hex floating point: every bit of the double shows.
const Read kFloat = [](RowReader& r) { return fmt::format("{:a}", r.float64(0)); };
const Read kInstant = [](RowReader& r) {
  model::Instant t = r.instant(0);
  return fmt::format("{} {}", model::FormatRFC3339(t), t.offsetSeconds);
};

class RowFormatsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto pool = pg::Pool::Create(io_->get_executor(), dbUrl());
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    StoreTest::TearDown();
  }

  // Every row of `sql` read with `read`, each "value" or "error: ...", asking for `binary` rows;
  // the format the rows came in must be the one asked for (this database's zone is UTC).
  std::vector<std::string> readAll(const std::string& sql, const std::vector<pg::Param>& params,
                                   bool binary, const Read& read) {
    pg::QueryOptions how{.binary = binary};
    auto rows = run(pool_->Query(Context(), sql, params, std::move(how)));
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return {};
    }
    EXPECT_EQ(rows->binary(0), binary) << sql;
    std::vector<std::string> out;
    for (int i = 0; i < rows->size(); ++i) {
      RowReader r(*rows, i);
      std::string v = read(r);
      out.push_back(r.error() ? "error: " + r.error()->message() : v);
    }
    return out;
  }

  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(RowFormatsTest, TimestampsReadAsTheSameInstantInBothFormats) {
  struct Case {
    const char* literal;
    const char* want;  // RFC 3339 and the offset in seconds, or the row's problem
  };
  const char* refused = "error: column 1 of row 1: not a timestamp";
  const Case cases[] = {
      {"2026-12-15 03:21:00.123456+08", "2026-12-14T19:21:00.123456Z 0"},
      {"2026-12-15 03:21:00+00", "2026-12-15T03:21:00Z 0"},
      {"2026-12-15 03:21:00.5-03:30", "2026-12-15T06:51:00.5Z 0"},
      {"2000-01-01 00:00:00+00", "2000-01-01T00:00:00Z 0"},
      // Before 2000 the binary count is negative; before 1970 the instant's too.
      {"1999-12-31 23:59:59.999999+00", "1999-12-31T23:59:59.999999Z 0"},
      {"1969-12-31 23:59:59.000001+00", "1969-12-31T23:59:59.000001Z 0"},
      {"1900-02-28 12:00:00+00", "1900-02-28T12:00:00Z 0"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z 0"},
      {"9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z 0"},
      // Outside four-digit years once in UTC, whatever the year written.
      {"0001-01-01 00:00:00+01", refused},
      {"9999-12-31 23:30:00-01", refused},
      {"0001-12-31 23:59:59.999999+00 BC", refused},
      {"10000-01-01 00:00:00+00", refused},
      {"infinity", refused},
      {"-infinity", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::vector<pg::Param> params{c.literal};
    const std::vector<std::string> want{c.want};
    EXPECT_EQ(readAll("SELECT $1::timestamptz", params, false, kInstant), want);
    EXPECT_EQ(readAll("SELECT $1::timestamptz", params, true, kInstant), want);
  }
}

TEST_F(RowFormatsTest, OtherValuesReadTheSameInBothFormatsOrFailTheRowReadably) {
  struct Case {
    const char* sql;
    Read read;
    std::vector<std::string> want;  // text format, row by row
    // Binary format, where it differs: a type the reader takes only as text.
    std::vector<std::string> binaryWant = {};
  };
  const Case cases[] = {
      {"SELECT v::uuid FROM (VALUES ('00000000-0000-0000-0000-000000000000'), "
       "('A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'), ('{ffffffff-ffff-ffff-ffff-ffffffffffff}')) "
       "AS t(v)",
       kText,
       {"00000000-0000-0000-0000-000000000000", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "ffffffff-ffff-ffff-ffff-ffffffffffff"}},
      {"SELECT v FROM (VALUES ('中文，emoji 😀'::text), (''), (E'tab\\there')) AS t(v)",
       kText,
       {"中文，emoji 😀", "", "tab\there"}},
      {"SELECT v::varchar(5) FROM (VALUES ('ab'), ('')) AS t(v)", kText, {"ab", ""}},
      {"SELECT 'ab'::char(4)", kText, {"ab  "}},
      {"SELECT v::int2 FROM (VALUES (-32768), (32767), (-1), (0)) AS t(v)",
       kInt,
       {"-32768", "32767", "-1", "0"}},
      {"SELECT v::int4 FROM (VALUES (-2147483648), (2147483647), (-1)) AS t(v)",
       kInt,
       {"-2147483648", "2147483647", "-1"}},
      {"SELECT v::int8 FROM (VALUES (-9223372036854775808), (9223372036854775807), (-1), "
       "(256)) AS t(v)",
       kInt,
       {"-9223372036854775808", "9223372036854775807", "-1", "256"}},
      {"SELECT v::float8 FROM (VALUES ('0.1'), ('-1e300'), ('4.9e-324'), ('Infinity'), "
       "('1.3333333333333333')) AS t(v)",
       kFloat,
       {"0x1.999999999999ap-4", "-0x1.7e43c8800759cp+996", "0x0.0000000000001p-1022", "inf",
        "0x1.5555555555555p+0"}},
      {"SELECT NULL::int4", kInt, {"error: column 1 of row 1: NULL where a value is required"}},
      // Types read in text only: the binary row fails, saying what it met.
      {"SELECT true",
       kText,
       {"t"},
       {"error: column 1 of row 1: not a text (a binary value of type 16, 1 bytes)"}},
      {"SELECT 7::int4",
       kText,
       {"7"},
       {"error: column 1 of row 1: not a text (a binary value of type 23, 4 bytes)"}},
      {"SELECT 12::numeric",
       kInt,
       {"12"},
       {"error: column 1 of row 1: not an integer (a binary value of type 1700, 10 bytes)"}},
      {"SELECT 0.5::float4",
       kFloat,
       {"0x1p-1"},
       {"error: column 1 of row 1: not a number (a binary value of type 700, 4 bytes)"}},
      {"SELECT '2026-01-01 00:00:00'::timestamp",
       kInstant,
       {"error: column 1 of row 1: not a timestamp"},
       {"error: column 1 of row 1: not a timestamp (a binary value of type 1114, 8 bytes)"}},
      {"SELECT gen_random_uuid()::uuid",
       kInt,
       {"error: column 1 of row 1: not an integer"},
       {"error: column 1 of row 1: not an integer (a binary value of type 2950, 16 bytes)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(readAll(c.sql, {}, false, c.read), c.want);
    EXPECT_EQ(readAll(c.sql, {}, true, c.read), c.binaryWant.empty() ? c.want : c.binaryWant);
  }
}

}  // namespace
}  // namespace quillery::storetest

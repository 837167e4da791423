// The kind and SQLSTATE of the errors a real PostgreSQL and libpq give, as the pool reports them:
// what lets a caller tell a refused value from an outage without reading the text.

#include <gtest/gtest.h>

#include <string>

#include "platform/pg/pool.hpp"
#include "support/pg_fixture.hpp"

namespace quillery {
namespace {

using testsupport::RunSync;

class DatabaseErrorKindTest : public testsupport::PgTest {
 protected:
  Error failure(const std::string& url, std::string_view sql, std::vector<pg::Param> params) {
    auto pool = pg::Pool::Create(io_.get_executor(), url);
    if (!pool) return pool.error();
    auto rows = RunSync(io_, (*pool)->Query(Context(), sql, params));
    (*pool)->Close();
    if (rows) return Error("the statement succeeded");
    return rows.error();
  }

  boost::asio::io_context io_;
};

TEST_F(DatabaseErrorKindTest, ServerErrorsCarryTheirSqlstateAndKeepTheirText) {
  struct Case {
    std::string sql;
    std::vector<pg::Param> params;
    std::string sqlstate, message;
  };
  const Case cases[] = {
      {"SELECT $1::uuid",
       {"x"},
       "22P02",
       R"(ERROR: invalid input syntax for type uuid: "x" (SQLSTATE 22P02))"},
      {"SELECT no_such_column",
       {},
       "42703",
       R"(ERROR: column "no_such_column" does not exist (SQLSTATE 42703))"},
      {"SELECT 1/0", {}, "22012", "ERROR: division by zero (SQLSTATE 22012)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Error e = failure(dbUrl(), c.sql, c.params);
    EXPECT_EQ(e.kind(), ErrorKind::Database);
    EXPECT_EQ(e.sqlstate(), c.sqlstate);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST_F(DatabaseErrorKindTest, AConnectionLibpqCannotMakeIsADatabaseErrorWithoutSqlstate) {
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  const Error e = failure("postgresql://quillery@127.0.0.1:1/none", "SELECT 1", {});
  EXPECT_EQ(e.kind(), ErrorKind::Database) << e.message();
  EXPECT_EQ(e.sqlstate(), "");
  EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace quillery

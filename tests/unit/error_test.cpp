// Errors: the kind and SQLSTATE a wrapped error keeps, the kind's error code, and the kinds of the
// shared errors that callers used to tell apart by identity alone.

#include "platform/error/error.hpp"

#include <gtest/gtest.h>

#include "platform/pg/pool.hpp"
#include "store/store.hpp"

namespace quillery {
namespace {

TEST(Error, WrappingKeepsTheTextTheCauseAndByDefaultTheKind) {
  const Error db(ErrorKind::Database, "ERROR: bad uuid (SQLSTATE 22P02)", "22P02");
  const Error wrapped = Error::Wrap("查询记忆失败: ", db);
  EXPECT_EQ(wrapped.message(), "查询记忆失败: ERROR: bad uuid (SQLSTATE 22P02)");
  EXPECT_EQ(wrapped.kind(), ErrorKind::Database);
  EXPECT_EQ(wrapped.sqlstate(), "22P02");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->same(db));
  EXPECT_TRUE(wrapped.is(db));

  // A kind given to the wrapper wins; the database's code stays readable through the chain.
  const Error retold = Error::Wrap(ErrorKind::InvalidInput, "bad id: ", wrapped);
  EXPECT_EQ(retold.message(), "bad id: 查询记忆失败: ERROR: bad uuid (SQLSTATE 22P02)");
  EXPECT_EQ(retold.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(retold.sqlstate(), "22P02");
  EXPECT_TRUE(retold.is(db));

  const Error plain("no row");
  EXPECT_EQ(plain.kind(), ErrorKind::Internal);
  EXPECT_EQ(plain.sqlstate(), "");
  EXPECT_EQ(Fail(ErrorKind::NotFound, "gone").error().kind(), ErrorKind::NotFound);
}

TEST(Error, KindsAreErrorCodesOfTheirOwnCategory) {
  const Error e(ErrorKind::Cancelled, "operation cancelled");
  EXPECT_EQ(e.code(), ErrorKind::Cancelled);
  EXPECT_NE(e.code(), ErrorKind::Closed);
  EXPECT_EQ(e.code().category().name(), std::string("quillery"));
  EXPECT_EQ(e.code().message(), "cancelled");
  EXPECT_TRUE(static_cast<bool>(e.code()));  // no kind is "no error"
}

TEST(Error, SharedErrorsHaveTheirKindsAndStayComparableByIdentity) {
  struct Case {
    const Error& shared;
    ErrorKind kind;
  };
  const Case cases[] = {
      {store::errDBNotReady, ErrorKind::NotReady},
      {pg::errCancelled(), ErrorKind::Cancelled},
      {pg::errClosed(), ErrorKind::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared.message());
    EXPECT_EQ(c.shared.kind(), c.kind);
    const Error wrapped = Error::Wrap("保存失败: ", c.shared);
    EXPECT_EQ(wrapped.kind(), c.kind);
    EXPECT_TRUE(wrapped.is(c.shared));
    EXPECT_FALSE(Error(c.shared.message()).is(c.shared));
  }
}

}  // namespace
}  // namespace quillery

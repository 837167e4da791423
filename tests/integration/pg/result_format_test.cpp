// Rows asked for in binary format: granted only while the session's time zone is always UTC, as the
// server reports it at the moment of each statement; text otherwise, with the session's offset.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/pg/pool_fixture.hpp"
#include "platform/pg/pool.hpp"

namespace quillery {
namespace {

using pgtest::PgPoolTest;
using testsupport::RunSync;
namespace asio = boost::asio;

TEST_F(PgPoolTest, BinaryRowsOnlyWhileTheSessionZoneIsAlwaysUtc) {
  pg::PoolSettings one;
  one.maxOpen = 1;  // every statement on the same session, whose zone each case sets
  one.maxIdle = 1;
  auto pool = makePool(one);
  ASSERT_TRUE(pool);
  struct Case {
    const char* zone;
    const char* text;  // nullptr: binary rows; else the timestamp's text in that session
  };
  const Case cases[] = {
      {"Asia/Shanghai", "2026-06-15 20:00:00+08"},
      {"UTC", nullptr},
      // Offset zero today, not at every date.
      {"Europe/London", "2026-06-15 13:00:00+01"},
      {"Africa/Abidjan", "2026-06-15 12:00:00+00"},
      {"Etc/UTC", nullptr},
      {"UCT", nullptr},
      {"Etc/UCT", nullptr},
      // A fixed zero offset, but not a name in the list: text costs speed only.
      {"Etc/GMT+0", "2026-06-15 12:00:00+00"},
      {"GMT", nullptr},
      {"Etc/GMT", nullptr},
      {"Universal", nullptr},
      {"Etc/Universal", nullptr},
      {"America/St_Johns", "2026-06-15 09:30:00-02:30"},
      {"Zulu", nullptr},
      {"Etc/Zulu", nullptr},
      {"Greenwich", nullptr},
      {"Etc/Greenwich", nullptr},
  };
  const std::string_view sql = "SELECT $1::timestamptz, 7::int4";
  const std::vector<pg::Param> params{"2026-06-15 12:00:00+00"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ASSERT_TRUE(exec(*pool, std::string("SET TimeZone = '") + c.zone + "'"));
    ASSERT_EQ(value(*pool, "SHOW TimeZone"), c.zone);  // the name the server reports
    const bool binary = c.text == nullptr;

    // Prepared, and sent unnamed (planned each time): both ways of sending.
    for (bool planEachTime : {false, true}) {
      pg::QueryOptions how{.planEachTime = planEachTime, .binary = true};
      auto rows = RunSync(io_, pool->Query(Context(), sql, params, std::move(how)));
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(rows->binary(0), binary);
      EXPECT_EQ(rows->binary(1), binary);
      EXPECT_EQ(rows->type(0), 1184u);  // timestamptz
      if (binary) {
        EXPECT_EQ(rows->value(0, 1), std::string_view("\0\0\0\7", 4));
      } else {
        EXPECT_EQ(rows->text(0, 0), c.text);
        EXPECT_EQ(rows->text(0, 1), "7");
      }
    }

    std::vector<bool> streamed;
    pg::RowSink sink = [&](const pg::Rows& row) -> asio::awaitable<Status> {
      streamed.push_back(row.binary(0));
      co_return Status{};
    };
    pg::QueryOptions how{.binary = true};
    auto done = RunSync(io_, pool->Stream(Context(), sql, params, std::move(sink), std::move(how)));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(streamed, std::vector<bool>{binary});

    // Not asked for: text.
    auto text = query(*pool, sql, params);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_FALSE(text->binary(0));
  }
  expectStats(*pool, 1, 1, 0, 0);
}

}  // namespace
}  // namespace quillery

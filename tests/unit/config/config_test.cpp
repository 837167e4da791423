#include "config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillery::config {
namespace {

const char* const kVars[] = {"PORT",
                             "DB_URL",
                             "POSTGRES_HOST",
                             "POSTGRES_PORT",
                             "POSTGRES_USER",
                             "POSTGRES_PASSWORD",
                             "POSTGRES_DB",
                             "POSTGRES_SSLMODE",
                             "PGBOUNCER_TRANSACTION_MODE",
                             "INTAKE_USER_LOCK",
                             "QUILLERY_TEXT_SEARCH_INDEXES"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  Config c = Load();
  EXPECT_EQ(c.Port, "8091");
  EXPECT_EQ(c.DatabaseURL, "postgres://tessel:swap_this@localhost:5432/tessel_ai?sslmode=disable");
  EXPECT_FALSE(c.TransactionPooling);
  EXPECT_TRUE(c.IntakeUserLock);
  EXPECT_FALSE(c.TextSearchIndexes);
  EXPECT_TRUE(c.Ignored.empty());
}

TEST_F(ConfigTest, SwitchesTakeTheUsualWordsAndKeepTheirDefaultOnAnythingElse) {
  struct Case {
    const char* value;
    bool pooling, intakeLock;
    bool ignored;
  };
  const Case cases[] = {
      {"1", true, true, false},     {"true", true, true, false}, {"ON", true, true, false},
      {"Yes", true, true, false},   {"0", false, false, false},  {"false", false, false, false},
      {"off", false, false, false}, {"NO", false, false, false}, {"enabled", false, true, true},
      {" 1", false, true, true},    {"2", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("PGBOUNCER_TRANSACTION_MODE", c.value, 1);
    ::setenv("INTAKE_USER_LOCK", c.value, 1);
    ::setenv("QUILLERY_TEXT_SEARCH_INDEXES", c.value, 1);
    Config cfg = Load();
    EXPECT_EQ(cfg.TransactionPooling, c.pooling);
    EXPECT_EQ(cfg.IntakeUserLock, c.intakeLock);
    EXPECT_EQ(cfg.TextSearchIndexes, c.pooling);
    if (c.ignored) {
      EXPECT_EQ(cfg.Ignored,
                (std::vector<std::string>{std::string("PGBOUNCER_TRANSACTION_MODE=") + c.value,
                                          std::string("INTAKE_USER_LOCK=") + c.value,
                                          std::string("QUILLERY_TEXT_SEARCH_INDEXES=") + c.value}));
    } else {
      EXPECT_TRUE(cfg.Ignored.empty());
    }
  }
}

TEST_F(ConfigTest, EmptyValuesCountAsUnset) {
  for (const char* v : kVars) ::setenv(v, "", 1);
  Config c = Load();
  EXPECT_EQ(c.Port, "8091");
  EXPECT_FALSE(c.TransactionPooling);
  EXPECT_TRUE(c.IntakeUserLock);
  EXPECT_TRUE(c.Ignored.empty());
  EXPECT_EQ(c.DatabaseURL, "postgres://tessel:swap_this@localhost:5432/tessel_ai?sslmode=disable");
}

TEST_F(ConfigTest, DbUrlWinsVerbatim) {
  ::setenv("DB_URL", "host=/tmp dbname=x", 1);
  ::setenv("POSTGRES_HOST", "elsewhere", 1);
  EXPECT_EQ(Load().DatabaseURL, "host=/tmp dbname=x");
}

TEST_F(ConfigTest, ComposedValuesAreTakenByteForByte) {
  ::setenv("POSTGRES_PORT", "6543", 1);
  EXPECT_EQ(buildDatabaseURL(),
            "postgres://tessel:swap_this@localhost:6543/tessel_ai?sslmode=disable");
  ::setenv("POSTGRES_PASSWORD", "p@ss word", 1);
  ::setenv("POSTGRES_USER", "u", 1);
  ::setenv("POSTGRES_HOST", "db", 1);
  ::setenv("POSTGRES_DB", "d", 1);
  ::setenv("POSTGRES_SSLMODE", "require", 1);
  EXPECT_EQ(buildDatabaseURL(), "postgres://u:p@ss word@db:6543/d?sslmode=require");
  ::setenv("POSTGRES_PASSWORD", " ", 1);
  EXPECT_EQ(buildDatabaseURL(), "postgres://u: @db:6543/d?sslmode=require");
}

TEST_F(ConfigTest, PortIsNotTrimmed) {
  ::setenv("PORT", " 8091", 1);
  EXPECT_EQ(Load().Port, " 8091");
}

TEST(Limits, EachIsReadOnceWithItsDefaultForWhatCannotBeUsed) {
  const char* const names[] = {"QUILLERY_REQUEST_BUFFER_BUDGET", "QUILLERY_REQUEST_BUFFER_WAIT",
                               "QUILLERY_MAX_STREAMS",           "QUILLERY_STREAM_STALL_TIMEOUT",
                               "QUILLERY_STATEMENT_TIMEOUT",     "QUILLERY_CONNECT_TIMEOUT",
                               "QUILLERY_QUERY_TEXT_LIMIT",      "QUILLERY_LONG_PATTERN",
                               "QUILLERY_LONG_PATTERN_SEARCHES", "QUILLERY_CONSOLIDATIONS",
                               "QUILLERY_LONG_SEARCH_WAIT"};
  for (const char* n : names) ::unsetenv(n);
  std::vector<std::string> warnings;
  const Limits d = loadLimits(warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(d.requestBufferBudget, 128u << 20);
  EXPECT_EQ(d.requestBufferWait, std::chrono::seconds(10));
  EXPECT_EQ(d.maxStreams, 8u);
  EXPECT_EQ(d.streamStallTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.statementTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.connectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d.queryTextLimit, 1000u);
  EXPECT_EQ(d.longPattern, 64u);
  EXPECT_EQ(d.longPatternSearches, 1u);
  EXPECT_EQ(d.consolidations, 1u);
  EXPECT_EQ(d.longSearchWait, std::chrono::milliseconds(250));

  struct Case {
    const char* value;
    bool used;
  };
  const Case cases[] = {{"0", true},
                        {"7", true},
                        {"", true},
                        {"007", true},
                        {"-1", false},
                        {"+7", false},
                        {" 7", false},
                        {"7s", false},
                        {"1e3", false},
                        {"x", false},
                        {"99999999999999999999", false}};
  for (const Case& c : cases) {
    ::setenv("QUILLERY_STATEMENT_TIMEOUT", c.value, 1);
    warnings.clear();
    const Limits l = loadLimits(warnings);
    const auto want =
        !c.used || *c.value == 0 ? d.statementTimeout : std::chrono::seconds(std::stoll(c.value));
    EXPECT_EQ(l.statementTimeout, want) << c.value;
    if (c.used) {
      EXPECT_TRUE(warnings.empty()) << c.value;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.value;
      EXPECT_EQ(warnings[0], std::string("配置: QUILLERY_STATEMENT_TIMEOUT 的值 \"") + c.value +
                                 "\" 无效（应为 0 到 2147483 的整数），使用默认值 30");
    }
  }
  // Past its range: a statement timeout the database could not take.
  ::setenv("QUILLERY_STATEMENT_TIMEOUT", "2147484", 1);
  warnings.clear();
  EXPECT_EQ(loadLimits(warnings).statementTimeout, d.statementTimeout);
  EXPECT_EQ(warnings.size(), 1u);

  // Every setting is read from its own variable.
  for (const char* n : names) ::setenv(n, "3", 1);
  warnings.clear();
  const Limits all = loadLimits(warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(all.requestBufferBudget, 3u);
  EXPECT_EQ(all.requestBufferWait, std::chrono::seconds(3));
  EXPECT_EQ(all.maxStreams, 3u);
  EXPECT_EQ(all.streamStallTimeout, std::chrono::seconds(3));
  EXPECT_EQ(all.statementTimeout, std::chrono::seconds(3));
  EXPECT_EQ(all.connectTimeout, std::chrono::seconds(3));
  EXPECT_EQ(all.queryTextLimit, 3u);
  EXPECT_EQ(all.longPattern, 3u);
  EXPECT_EQ(all.longPatternSearches, 3u);
  EXPECT_EQ(all.consolidations, 3u);
  EXPECT_EQ(all.longSearchWait, std::chrono::milliseconds(3));
  for (const char* n : names) ::unsetenv(n);
}

TEST(MaskDBURL, HidesPasswordsAndCutsAt30Bytes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://u:pw@h/d", "postgres://u:****@h/d"},
      {"postgres://u@h/d", "postgres://u@h/d"},
      {"postgres://h/d", "postgres://h/d"},
      {"postgres://tessel:swap_this@localhost:5432/tessel_ai?sslmode=disable",
       "postgres://tessel:****@localho..."},
      // short enough: shown whole
      {"postgres://u:secret@host:5/dbx", "postgres://u:****@host:5/dbx"},
      {"postgresql://a:b/c?d@e@h/x", "postgresql://a:****@h/x"},
      {"postgres://h/d?password=secret", "postgres://h/d?password=****"},
      {"host=h password=secret", "host=h password=****"},
      {"password = 'se cr\\'et' host=h", "password = **** host=h"},
      {"host=h dbname=d", "host=h dbname=d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskDBURL(c.in), c.want) << c.in;
  }
}

TEST(MaskDBURL, NeverShowsTheDefaultPassword) {
  std::string shown = maskDBURL("postgres://x:swap_this@localhost:5432/tessel_ai");
  EXPECT_EQ(shown.find("swap"), std::string::npos);
}

}  // namespace
}  // namespace quillery::config

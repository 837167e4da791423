/*
 * Checks how timestamp text from the database becomes an Instant and how that is written as RFC
 * 3339. ParseInstant yields microseconds in UTC plus the reported offset in seconds, or nothing
 * for text outside the accepted form; FormatRFC3339 uses that offset to restore the local time.
 */
#include "model/instant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::model {
namespace {

TEST(Instant, ZeroInstantIsTheDefault) {
  const Instant zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // The zero instant is the start of year 1, not of 1970, from which utcMicros counts.
  const auto parsed = ParseInstant("0001-01-01 00:00:00+00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, zero);
}

TEST(Instant, DatabaseTextIsWrittenInTheReportedOffset) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trailing zeros of the fraction go, so .120000 becomes .12 and .000000 vanishes with its point.
  // The 1969 case has a negative count, where rounding towards zero would give the wrong second.
  // For the offset 08:05:43, midnight minus that offset is 15:54:17 on the day before.
  const std::vector<Case> cases = {
      {"2026-12-15 03:21:00+00", "2026-12-15T03:21:00Z"},
      {"2026-12-15 03:21:00.123456+00", "2026-12-15T03:21:00.123456Z"},
      {"2026-12-15 03:21:00.12345+00", "2026-12-15T03:21:00.12345Z"},
      {"2026-12-15 03:21:00.120000+08", "2026-12-15T03:21:00.12+08:00"},
      {"2026-12-15 03:21:00.5+08", "2026-12-15T03:21:00.5+08:00"},
      {"2026-12-15 03:21:00.000001-03:30", "2026-12-15T03:21:00.000001-03:30"},
      {"2026-12-15 03:21:00.000000+05:30", "2026-12-15T03:21:00+05:30"},
      {"2024-02-29 23:59:59.999999-12", "2024-02-29T23:59:59.999999-12:00"},
      {"1970-01-01 00:00:00+14", "1970-01-01T00:00:00+14:00"},
      {"1969-12-31 23:59:59.9+00", "1969-12-31T23:59:59.9Z"},
      {"9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"},
      {"0044-03-15 12:00:00+00", "0044-03-15T12:00:00Z"},
      // RFC 3339 cannot carry offset seconds: the same instant, told in UTC.
      {"1900-01-01 00:00:00+08:05:43", "1899-12-31T15:54:17Z"},
      {"1890-06-01 12:00:00.25-00:17:30", "1890-06-01T12:17:30.25Z"},
  };
  for (const auto& c : cases) {
    const auto t = ParseInstant(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.want) << c.in;
  }
}

TEST(Instant, OffsetDoesNotChangeTheMoment) {
  const auto utc = ParseInstant("2026-12-15 03:21:00.5+00");
  const auto east = ParseInstant("2026-12-15 11:21:00.5+08");
  const auto west = ParseInstant("2026-12-14 23:51:00.5-03:30");
  const auto lmt = ParseInstant("2026-12-15 11:26:43.5+08:05:43");
  ASSERT_TRUE(utc && east && west && lmt);
  // Each local time less its offset is 03:21:00.5: 11:21:00.5 minus 8 hours, 23:51:00.5 plus 3:30
  // into the next day, and 11:26:43.5 minus 8:05:43.
  for (const auto& t : {*east, *west, *lmt}) EXPECT_EQ(t.utcMicros, utc->utcMicros);
  EXPECT_EQ(utc->utcMicros, 1797304860500000);
  EXPECT_EQ(east->offsetSeconds, 8 * 3600);
  // The sign covers the minutes too: -12600 seconds, not -3 hours plus 30 minutes.
  EXPECT_EQ(west->offsetSeconds, -(3 * 3600 + 30 * 60));
  EXPECT_EQ(lmt->offsetSeconds, 8 * 3600 + 5 * 60 + 43);
}

TEST(Instant, RejectsWhatTheDatabaseDoesNotProduceForAStoredTime) {
  // An offset is required, in two-digit parts, three at most. A fraction needs one to six digits,
  // years run from 0001 to 9999, and nothing may follow. Days are checked against the calendar:
  // February 29 fails in 2026 but passes for 2024 above.
  for (const char* in : {
           "",
           "infinity",
           "-infinity",
           "2026-12-15",
           "2026-12-15 03:21:00",
           "2026-12-15 03:21:00Z",
           "2026-12-15 03:21:00.+00",
           "2026-12-15 03:21:00.1234567+00",
           "2026-12-15 03:21:00+8",
           "2026-12-15 03:21:00+08:",
           "2026-12-15 03:21:00+08:0",
           "2026-12-15 03:21:00+08:00:00:00",
           "2026-12-15 03:21:00+00 ",
           "0001-01-01 00:00:00+00 BC",
           "10000-01-01 00:00:00+00",
           "2026-13-01 00:00:00+00",
           "2026-02-29 00:00:00+00",
           "2026-04-31 00:00:00+00",
           "2026-12-15 24:00:00+00",
           "2026-12-15 03:60:00+00",
           "2026-12-15 03:21:60+00",
           "0000-01-01 00:00:00+00",
           "2026-1-15 03:21:00+00",
       }) {
    EXPECT_FALSE(ParseInstant(in)) << in;
  }
}

}  // namespace
}  // namespace quillery::model

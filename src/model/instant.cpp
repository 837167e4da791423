/*
 * Converts between the database's timestamp text and a count of microseconds since 1970 in UTC,
 * keeping the reported offset beside it. Parsing checks the fields, turns the date into a day
 * number, adds the time of day and subtracts the offset. Formatting runs the other way: it adds
 * the offset, splits off whole days and turns the day number back into a date. The two calendar
 * functions are inverses built on years that start in March, and all the work is integer
 * arithmetic, so no precision is lost.
 */
#include "model/instant.hpp"

namespace quillery::model {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last. For
  // 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // Rounds towards minus infinity, so that yoe stays within 0 to 399 for negative years too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the last day of a leap year
  // does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, for which the return below
  // adds the year back.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Ties the calendar arithmetic to the constant in the header: a change to either that breaks the
// match stops the build.
static_assert(DaysFromCivil(1, 1, 1) * 86400 * kMicrosPerSecond == Instant::kZeroMicros);

constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at s[pos], advancing pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  // Relies on pos never exceeding the size, as the subtraction is unsigned. On failure neither pos
  // nor out is changed.
  if (s.size() - pos < n) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Plain division truncates towards zero and would put the microsecond before 1970 into day 0; this
// gives -1, which is 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

std::optional<Instant> ParseInstant(std::string_view s) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return std::nullopt;
  ++pos;
  if (!Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second))
    return std::nullopt;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;

  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    // Reads up to a seventh digit just to notice that there are too many, which the test after the
    // loop refuses.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && n < 7) {
      micros = micros * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0 || n > 6) return std::nullopt;
    // Scales a short fraction to microseconds: ".5" is read as 5 with n = 1 and becomes 500000.
    for (; n < 6; ++n) micros *= 10;
  }

  // An offset is required and must be numeric, so a text ending in "Z" gives nullopt.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  unsigned oh = 0, om = 0, os = 0;
  if (!Digits(s, pos, 2, oh)) return std::nullopt;
  // Minutes and seconds are read only if text remains, so "+08" is complete, while a stray tail
  // fails here or at the final length test.
  if (pos < s.size() && !(Expect(s, pos, ':') && Digits(s, pos, 2, om))) return std::nullopt;
  if (pos < s.size() && !(Expect(s, pos, ':') && Digits(s, pos, 2, os))) return std::nullopt;
  if (pos != s.size() || oh > 23 || om > 59 || os > 59) return std::nullopt;
  // The sign covers the whole offset: "-03:30" is -(3 * 3600 + 30 * 60) = -12600.
  const auto offset = static_cast<std::int32_t>(sign * static_cast<int>(oh * 3600 + om * 60 + os));

  const std::int64_t local =
      DaysFromCivil(year, month, day) * kMicrosPerDay +
      (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * kMicrosPerSecond + micros;
  return Instant{local - static_cast<std::int64_t>(offset) * kMicrosPerSecond, offset};
}

std::size_t FormatRFC3339(const Instant& t, char (&buf)[kMaxRFC3339]) {
  // "+08:05:43" is 29143 seconds, which leaves 43 over a full minute, so offset becomes 0 and both
  // the wall time and the suffix follow UTC.
  const std::int32_t offset = t.offsetSeconds % 60 == 0 ? t.offsetSeconds : 0;
  const std::int64_t local = t.utcMicros + static_cast<std::int64_t>(offset) * kMicrosPerSecond;
  const std::int64_t days = FloorDiv(local, kMicrosPerDay);
  // With floored days this is never negative, which the unsigned conversions below depend on.
  const std::int64_t ofDay = local - days * kMicrosPerDay;
  const Civil c = CivilFromDays(days);
  const auto secs = static_cast<unsigned>(ofDay / kMicrosPerSecond);
  auto frac = static_cast<unsigned>(ofDay % kMicrosPerSecond);

  char* p = buf;
  std::int64_t y = c.y;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y > 9999) {
    // Out of reach of the database's timestamps; kept readable rather than cut.
    char tmp[24];
    int n = 0;
    for (; y > 0; y /= 10) tmp[n++] = static_cast<char>('0' + y % 10);
    while (n > 0) *p++ = tmp[--n];
  } else {
    const auto y4 = static_cast<unsigned>(y);
    p = Put2(p, y4 / 100);
    p = Put2(p, y4 % 100);
  }
  *p++ = '-';
  p = Put2(p, c.m);
  *p++ = '-';
  p = Put2(p, c.d);
  *p++ = 'T';
  p = Put2(p, secs / 3600);
  *p++ = ':';
  p = Put2(p, secs / 60 % 60);
  *p++ = ':';
  p = Put2(p, secs % 60);
  if (frac != 0) {
    *p++ = '.';
    int digits = 6;
    // Ends because frac is not zero. 500 microseconds become 5 with four digits left.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    // Filled from the right, so leading zeros appear by themselves: 5 over four digits gives
    // ".0005".
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += digits;
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    const auto a = static_cast<unsigned>(offset < 0 ? -offset : offset);
    p = Put2(p, a / 3600);
    *p++ = ':';
    p = Put2(p, a / 60 % 60);
  }
  return static_cast<std::size_t>(p - buf);
}

std::string FormatRFC3339(const Instant& t) {
  char buf[kMaxRFC3339];
  // The buffer has no terminating zero, so the returned length is what bounds the string.
  return std::string(buf, FormatRFC3339(t, buf));
}

}  // namespace quillery::model

#pragma once
// A point in time together with the UTC offset in which the database reported it. Answers show
// instants in that offset; the service never converts them to another zone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillery::model {

struct Instant {
  // 0001-01-01T00:00:00Z, the value of a field that was never filled.
  static constexpr std::int64_t kZeroMicros = -62135596800LL * 1000000;

  std::int64_t utcMicros = kZeroMicros;  // microseconds since 1970-01-01T00:00:00Z
  std::int32_t offsetSeconds = 0;        // east of UTC, as reported

  bool isZero() const { return utcMicros == kZeroMicros; }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Reads the database's ISO rendering of a timestamp with time zone, e.g.
// "2026-12-15 03:21:00.123456+08", "... +05:30", "... -03:30", "... +08:05:43" (local mean time
// of old dates). Fractions of 1 to 6 digits or none. Four-digit years only: "infinity", BC dates
// and anything else give nullopt.
std::optional<Instant> ParseInstant(std::string_view text);

// Longest text FormatRFC3339 produces, with room to spare.
inline constexpr std::size_t kMaxRFC3339 = 40;

// "2006-01-02T15:04:05.999999+07:00": the wall time in the reported offset, the fraction only when
// non-zero and without trailing zeros, "Z" for offset zero. RFC 3339 offsets have no seconds, so an
// offset with seconds (only historic dates have one) is dropped and the instant is written in UTC
// with "Z": the text still names the exact instant. The zero instant is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Instant& t);
// Same text into buf; returns its length.
std::size_t FormatRFC3339(const Instant& t, char (&buf)[kMaxRFC3339]);

}  // namespace quillery::model

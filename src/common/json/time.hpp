#pragma once
// A point in time with the UTC offset it is shown in, and its RFC 3339 text.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::json {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the zero Time is 0001-01-01T00:00:00Z.
  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;          // 0 .. 999,999,999
  std::int32_t offsetSeconds = 0;  // the zone it is written in; 0 writes "Z"

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  static Time Zero() { return Time{}; }
  static Time NowUtc();
  static Time NowLocal();  // offset of the local zone at this moment
  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // The same instant (offsets may differ).
  bool SameInstant(const Time& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  bool operator==(const Time&) const = default;
};

// "2026-12-15T09:05:03.12Z" / "...+08:00": the fraction has as many digits as
// needed (none when zero). A year outside 0..9999 fails.
Result<std::string> FormatRFC3339(const Time& t);

// Parses RFC 3339 text: date, upper-case 'T', time with two-digit fields, an
// optional fraction of one or more digits (those beyond nanoseconds dropped),
// upper-case 'Z' or a +hh:mm / -hh:mm offset. Anything else fails.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace corvane::json

#pragma once
// The local calendar time of a moment, with the zone's offset from UTC at that
// moment (DST included).

#include <cstdint>

namespace corvane {

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int offsetSeconds = 0;  // local minus UTC
};

// Breaks down seconds since the Unix epoch (UTC) into local time.
LocalTime ToLocal(std::int64_t unixSeconds);

}  // namespace corvane

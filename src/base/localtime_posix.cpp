/*
 * Converts a Unix time with localtime_r and reads the UTC offset from tm_gmtoff.
 */
#include <ctime>

#include "base/localtime.hpp"

namespace corvane {

LocalTime ToLocal(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(tm.tm_gmtoff)};
}

}  // namespace corvane

#include <ctime>

#include "base/localtime.hpp"

namespace corvane {

LocalTime ToLocal(std::int64_t unixSeconds) {
  __time64_t t = static_cast<__time64_t>(unixSeconds);
  std::tm local{};
  std::tm utc{};
  _localtime64_s(&local, &t);
  _gmtime64_s(&utc, &t);
  // The offset is the difference between the two breakdowns read as UTC.
  utc.tm_isdst = 0;
  std::tm localAsUtc = local;
  localAsUtc.tm_isdst = 0;
  std::int64_t offset = static_cast<std::int64_t>(_mkgmtime64(&localAsUtc)) -
                        static_cast<std::int64_t>(_mkgmtime64(&utc));
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,           local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<int>(offset)};
}

}  // namespace corvane

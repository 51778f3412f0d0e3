/*
 * Converts between seconds since 1970 with nanoseconds and RFC 3339 text, using its own calendar
 * arithmetic. Formatting shifts the instant by its offset, splits it into day and second of day,
 * and turns the day into a date. Parsing checks fixed positions, rebuilds the day number and
 * subtracts the offset. Formatting relies on division that rounds down, so that times before 1970
 * still get a second of day from 0 to 86,399.
 */
#include "common/json/time.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/localtime.hpp"

namespace corvane::json {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Far beyond years 0..9999 either way, yet small enough that adding any
// offset or day arithmetic cannot overflow.
constexpr std::int64_t kSecondsLimit = std::int64_t{1} << 50;

// Rounds towards minus infinity, unlike the built-in division: -1 over 86,400 becomes -1, which
// leaves second 86,399 of the day before.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil), independent of the C library's range.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years here start in March, which puts the leap day last, so January and February count towards
  // the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The inner expression gives the days before a month counted from March: April is 1, and (153 +
  // 2) / 5 is 31.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135,080, and 4 * 146,097 + 135,080 - 719,468 is 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing: the last day of an era, 146,096, gives 145,999 / 365
  // = 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month indexes the table, so it must already be 1 to 12.
int DaysIn(int month, std::int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Pads but does not cut, and expects no negative value, since the zeros would go before the minus
// sign.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// The unsigned decimal of s[from, from+n) when every character is a digit and
// the value lies in [lo, hi]; -1 otherwise.
int Field(std::string_view s, std::size_t from, std::size_t n, int lo, int hi) {
  // The caller must have checked that the range lies inside s.
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

std::unexpected<Error> BadTime(std::string_view text, std::string_view why) {
  std::string msg = "parsing time \"";
  msg.append(text);
  msg += "\" as RFC 3339: ";
  msg.append(why);
  return Fail(std::move(msg));
}

}  // namespace

Time Time::NowUtc() {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  Time t;
  // Rounding down keeps the nanoseconds non-negative even for a clock set before 1970.
  t.unixSeconds = FloorDiv(ns, kNanosPerSecond);
  t.nanos = static_cast<std::int32_t>(ns - t.unixSeconds * kNanosPerSecond);
  t.offsetSeconds = 0;
  return t;
}

Time Time::NowLocal() {
  Time t = NowUtc();
  // The instant stays the same; only the zone it is shown in changes.
  t.offsetSeconds = ToLocal(t.unixSeconds).offsetSeconds;
  return t;
}

Result<std::string> FormatRFC3339(const Time& t) {
  // Normalise nanoseconds outside 0..999,999,999 into the seconds.
  std::int64_t seconds = t.unixSeconds;
  std::int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    seconds += FloorDiv(nanos, kNanosPerSecond);
    nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  }
  // Must come before the offset is added, as a value near the int64_t limit could overflow there.
  if (seconds <= -kSecondsLimit || seconds >= kSecondsLimit) {
    return Fail("year outside of range [0,9999]");
  }
  const std::int64_t local = seconds + t.offsetSeconds;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil date = CivilFromDays(days);
  // The year is judged after the shift, so the last hour of 9999 in UTC fails at +01:00.
  if (date.year < 0 || date.year > 9999) return Fail("year outside of range [0,9999]");
  // The offset is shown in whole minutes (seconds truncated); "Z" only for 0.
  const std::int64_t zoneMinutes = t.offsetSeconds / 60;
  if (std::llabs(zoneMinutes) / 60 >= 24) return Fail("timezone hour outside of range [0,23]");

  std::string out;
  out.reserve(35);
  AppendDigits(out, date.year, 4);
  out += '-';
  AppendDigits(out, date.month, 2);
  out += '-';
  AppendDigits(out, date.day, 2);
  out += 'T';
  AppendDigits(out, secOfDay / 3600, 2);
  out += ':';
  AppendDigits(out, secOfDay / 60 % 60, 2);
  out += ':';
  AppendDigits(out, secOfDay % 60, 2);
  if (nanos != 0) {
    std::string frac;
    AppendDigits(frac, nanos, 9);
    // 120000000 becomes 12; nanos is not zero here, so a digit other than 0 is found.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // Tests the seconds, not the minutes: an offset of 30 seconds writes +00:00.
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    out += zoneMinutes < 0 ? '-' : '+';
    const std::int64_t m = std::llabs(zoneMinutes);
    AppendDigits(out, m / 60, 2);
    out += ':';
    AppendDigits(out, m % 60, 2);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return BadTime(s, "too short");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return BadTime(s, "bad format");
  }
  const int year = Field(s, 0, 4, 0, 9999);
  const int month = Field(s, 5, 2, 1, 12);
  if (year < 0 || month < 0) return BadTime(s, "bad date");
  // Needs the month checked first, because DaysIn uses it as an index.
  const int day = Field(s, 8, 2, 1, DaysIn(month, year));
  const int hour = Field(s, 11, 2, 0, 23);
  const int minute = Field(s, 14, 2, 0, 59);
  const int second = Field(s, 17, 2, 0, 59);
  if (day < 0) return BadTime(s, "bad date");
  if (hour < 0 || minute < 0 || second < 0) return BadTime(s, "bad time of day");

  std::string_view rest = s.substr(19);
  std::int64_t nanos = 0;
  // A dot with no digit after it stays in rest and fails as a bad zone offset.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    // Any number of digits; those beyond nanoseconds are dropped.
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // For .12 this adds 1 * 100,000,000 and 2 * 10,000,000; after nine digits scale is 1 and
      // further digits are only stepped over.
      if (scale > 1) {
        scale /= 10;
        nanos += (rest[n] - '0') * scale;
      }
      ++n;
    }
    rest = rest.substr(n);
  }

  int offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return BadTime(s, "bad zone offset");
    }
    const int oh = Field(rest, 1, 2, 0, 23);
    const int om = Field(rest, 4, 2, 0, 59);
    if (oh < 0 || om < 0) return BadTime(s, "bad zone offset");
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  }

  Time t;
  // The fields are local time, so 17:05:03 at +08:00 loses 28,800 seconds and becomes 09:05:03
  // UTC.
  t.unixSeconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                  second - offset;
  t.nanos = static_cast<std::int32_t>(nanos);
  t.offsetSeconds = offset;
  return t;
}

}  // namespace corvane::json

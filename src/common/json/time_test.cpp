/*
 * Checks time formatting and parsing against tables of known instants, and the two clock readers
 * against the system clock. Accepted texts make a round trip: each is parsed, compared with the
 * expected fields and formatted again, which can give a different spelling of the same time.
 * Refused texts must fail with a message that quotes them. The named constants mark the edges of
 * years 0 and 9999, so that cases can sit one second to either side.
 */
#include "common/json/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/localtime.hpp"

namespace corvane::json {
namespace {

constexpr std::int64_t k20261215T090503 = 1797325503;  // 2026-12-15T09:05:03Z
constexpr std::int64_t kYear10000 = 253402300800;      // 10000-01-01T00:00:00Z
constexpr std::int64_t kYear0 = -62167219200;          // 0000-01-01T00:00:00Z

// Range failures depend on the local year: one hour before year 10000 formats in UTC but not at
// +01:00, and half an hour into year 0 falls into year -1 at -01:00. The +15:00 case crosses
// midnight, so the date must move with the hour. An offset of 30 seconds shifts the clock to
// 09:05:33 yet shows as +00:00, as the zone is written in whole minutes.
TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    std::string want;  // empty: formatting fails
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {Time{k20261215T090503, 0, 0}, "2026-12-15T09:05:03Z"},
      {Time{k20261215T090503, 120000000, 0}, "2026-12-15T09:05:03.12Z"},
      {Time{k20261215T090503, 1, 0}, "2026-12-15T09:05:03.000000001Z"},
      {Time{k20261215T090503, 999999999, 0}, "2026-12-15T09:05:03.999999999Z"},
      {Time{k20261215T090503, 500000000, 8 * 3600}, "2026-12-15T17:05:03.5+08:00"},
      {Time{k20261215T090503, 0, -(5 * 3600 + 30 * 60)}, "2026-12-15T03:35:03-05:30"},
      {Time{k20261215T090503, 0, 15 * 3600}, "2026-12-16T00:05:03+15:00"},
      {Time{k20261215T090503, 0, 30}, "2026-12-15T09:05:33+00:00"},  // not UTC: no "Z"
      {Time{1709208000, 0, 0}, "2024-02-29T12:00:00Z"},
      {Time{951868800 - 1, 0, 0}, "2000-02-29T23:59:59Z"},
      {Time{-2203891200, 0, 0}, "1900-03-01T00:00:00Z"},
      {Time{kYear0, 0, 0}, "0000-01-01T00:00:00Z"},
      {Time{kYear10000 - 1, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {Time{kYear10000, 0, 0}, ""},
      {Time{kYear0 - 1, 0, 0}, ""},
      {Time{kYear10000 - 3600, 0, 3600}, ""},  // 10000 in its own zone
      {Time{kYear0 + 1800, 0, -3600}, ""},     // year -1 in its own zone
      {Time{0, 0, 24 * 3600}, ""},             // offset hour beyond 23
      {Time{std::numeric_limits<std::int64_t>::max(), 0, 0}, ""},
      {Time{std::numeric_limits<std::int64_t>::min(), 0, 0}, ""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = FormatRFC3339(c.t);
    if (c.want.empty()) {
      // On an unexpected success value_or prints the text that was produced.
      EXPECT_FALSE(got) << c.t.unixSeconds << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.t.unixSeconds << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(FormatRFC3339(Time{kYear10000, 0, 0}).error().Text(), "year outside of range [0,9999]");
}

// The reformatted text differs where one time has several spellings: .120 loses its zero, and both
// +00:00 and -00:00 turn into Z. The +23:59 case lies 23 * 3600 + 59 * 60 = 86,340 seconds before
// the zero Time, which is year 0 in UTC, but it still formats as year 1 in its own zone.
TEST(Time, ParseRFC3339Accepts) {
  struct Case {
    std::string in;
    Time want;
    std::string reformatted;
  } cases[] = {
      {"2026-12-15T09:05:03Z", {k20261215T090503, 0, 0}, "2026-12-15T09:05:03Z"},
      {"2026-12-15T09:05:03.12Z", {k20261215T090503, 120000000, 0}, "2026-12-15T09:05:03.12Z"},
      {"2026-12-15T17:05:03.120+08:00",
       {k20261215T090503, 120000000, 8 * 3600},
       "2026-12-15T17:05:03.12+08:00"},
      {"2026-12-15T03:35:03-05:30", {k20261215T090503, 0, -19800}, "2026-12-15T03:35:03-05:30"},
      {"2026-12-15T09:05:03+00:00", {k20261215T090503, 0, 0}, "2026-12-15T09:05:03Z"},
      {"2026-12-15T09:05:03-00:00", {k20261215T090503, 0, 0}, "2026-12-15T09:05:03Z"},
      {"2026-12-15T09:05:03.000000001Z",
       {k20261215T090503, 1, 0},
       "2026-12-15T09:05:03.000000001Z"},
      // Digits beyond nanoseconds are dropped.
      {"2026-12-15T09:05:03.1234567899Z",
       {k20261215T090503, 123456789, 0},
       "2026-12-15T09:05:03.123456789Z"},
      {"0001-01-01T00:00:00Z", Time{}, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", {kYear0, 0, 0}, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", {kYear10000 - 1, 0, 0}, "9999-12-31T23:59:59Z"},
      {"2024-02-29T12:00:00Z", {1709208000, 0, 0}, "2024-02-29T12:00:00Z"},
      {"0001-01-01T00:00:00+23:59",
       {Time::kZeroUnixSeconds - 86340, 0, 86340},
       "0001-01-01T00:00:00+23:59"},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    // This equality includes the offset, so the right instant in the wrong zone fails.
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(FormatRFC3339(*got).value_or("error"), c.reformatted);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// 2023 and 1900 have no 29 February, the latter because a century year must divide by 400. Second
// 60 is refused, so leap seconds are not accepted. The full-width digits take three bytes each, so
// the fifth byte is not the dash.
TEST(Time, ParseRFC3339Refuses) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T09:05:03",   // no zone
      "2026-12-15t09:05:03Z",  // lower-case separator
      "2026-12-15T09:05:03z",  // lower-case zone
      "2026-12-15 09:05:03Z",
      "2026-12-15T9:05:03Z",  // one-digit hour
      "2026-1-15T09:05:03Z",
      "26-12-15T09:05:03Z",
      "+2026-12-15T09:05:03Z",
      "2026-12-15T09:05:03.Z",  // empty fraction
      "2026-12-15T09:05:03,5Z",
      "2026-12-15T09:05:03+0800",
      "2026-12-15T09:05:03+08",
      "2026-12-15T09:05:03+24:00",
      "2026-12-15T09:05:03+08:60",
      "2026-12-15T09:05:03 +08:00",
      "2026-12-15T09:05:03Z ",
      " 2026-12-15T09:05:03Z",
      "2026-12-15T09:05:03ZZ",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",
      "2026-12-15T0x:05:03Z",
      "２０２６-12-15T09:05:03Z",
  };
  for (const char* in : cases) {
    Result<Time> got = ParseRFC3339(in);
    ASSERT_FALSE(got) << in;
    EXPECT_NE(got.error().Text().find(in), std::string::npos) << got.error().Text();
  }
}

TEST(Time, NowIsTheSystemClockInTheRightZone) {
  const auto before = std::chrono::system_clock::now();
  const Time utc = Time::NowUtc();
  const Time local = Time::NowLocal();
  const auto after = std::chrono::system_clock::now();
  auto seconds = [](std::chrono::system_clock::time_point p) {
    return std::chrono::duration_cast<std::chrono::seconds>(p.time_since_epoch()).count();
  };
  EXPECT_EQ(utc.offsetSeconds, 0);
  // The clock is read in separate calls, so the results are held between two outer readings, with
  // a second to spare at each end.
  EXPECT_GE(utc.unixSeconds, seconds(before) - 1);
  EXPECT_LE(local.unixSeconds, seconds(after) + 1);
  EXPECT_GE(utc.nanos, 0);
  EXPECT_LT(utc.nanos, 1000000000);
  // The offset is looked up for the instant in local itself, so a zone change between the calls
  // cannot upset the comparison.
  EXPECT_EQ(local.offsetSeconds, ToLocal(local.unixSeconds).offsetSeconds);
}

}  // namespace
}  // namespace corvane::json

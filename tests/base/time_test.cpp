/*
 * Exercises Time, which exposes an instant as Unix seconds and a nanosecond part, plus an offset
 * in seconds east of UTC. It is tested through strict RFC 3339 parsing with exact error messages,
 * and through formatting back to one canonical text. It is also tested on the zero value, on
 * normalisation in FromUnix, on arithmetic, and on In, which changes only the offset shown.
 * Several tests parse formatted output again and use Equal to confirm the instant is unchanged.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace quelmaris {
namespace {

using std::chrono::nanoseconds;

// A failed parse marks the test as failed but lets it go on, returning the zero Time so the field
// checks that follow still report; error() is read only on failure.
Time mustParse(const std::string& text) {
  auto parsed = Time::ParseRFC3339(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().Text());
  return parsed.value_or(Time());
}

struct ParseCase {
  const char* input;
  // Floored seconds: 1969-12-31T23:59:59.75Z is -1 with a nanosecond part of 750000000.
  std::int64_t unix;
  std::int32_t nanos;
  // +08:00 is 28800, -05:30 is -19800, +23:59 is 86340.
  std::int32_t offset;
  // Canonical text: +00:00 and -00:00 both become Z, trailing fraction zeros are dropped, and an
  // all-zero fraction disappears.
  const char* formatted;
};

TEST(TimeTest, ParseAndFormat) {
  // 1900 and 2100 are not leap years, while 1600 and 2000 are. The +23:59 case lies 86340 seconds
  // before the same wall-clock time read as Z.
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T12:34:56Z", 1709210096, 0, 0, "2024-02-29T12:34:56Z"},
      {"2024-02-29T20:34:56+08:00", 1709210096, 0, 28800, "2024-02-29T20:34:56+08:00"},
      {"2024-02-29T07:04:56-05:30", 1709210096, 0, -19800, "2024-02-29T07:04:56-05:30"},
      {"2024-02-29T12:34:56+00:00", 1709210096, 0, 0, "2024-02-29T12:34:56Z"},
      {"2024-02-29T12:34:56-00:00", 1709210096, 0, 0, "2024-02-29T12:34:56Z"},
      {"2024-02-29T12:34:56.5Z", 1709210096, 500000000, 0, "2024-02-29T12:34:56.5Z"},
      {"2024-02-29T12:34:56.500000000Z", 1709210096, 500000000, 0, "2024-02-29T12:34:56.5Z"},
      {"2024-02-29T12:34:56.000Z", 1709210096, 0, 0, "2024-02-29T12:34:56Z"},
      {"2024-02-29T12:34:56.000000001Z", 1709210096, 1, 0, "2024-02-29T12:34:56.000000001Z"},
      {"2024-02-29T12:34:56.123456789+23:59", 1709210096 - 86340, 123456789, 86340,
       "2024-02-29T12:34:56.123456789+23:59"},
      {"2000-03-01T00:00:00Z", 951868800, 0, 0, "2000-03-01T00:00:00Z"},
      {"1900-03-01T00:00:00Z", -2203891200, 0, 0, "1900-03-01T00:00:00Z"},
      {"1600-02-29T00:00:00Z", -11670998400, 0, 0, "1600-02-29T00:00:00Z"},
      {"2100-03-01T00:00:00Z", 4107542400, 0, 0, "2100-03-01T00:00:00Z"},
      {"1969-12-31T23:59:59.75Z", -1, 750000000, 0, "1969-12-31T23:59:59.75Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0,
       "9999-12-31T23:59:59.999999999Z"},
      {"2024-01-01T00:30:00+01:00", 1704065400, 0, 3600, "2024-01-01T00:30:00+01:00"},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2024-01-01T00:00:00.1234567899999Z", 1704067200, 123456789, 0,
       "2024-01-01T00:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    Time t = mustParse(c.input);
    EXPECT_EQ(t.Unix(), c.unix) << c.input;
    EXPECT_EQ(t.Nanosecond(), c.nanos) << c.input;
    EXPECT_EQ(t.OffsetSeconds(), c.offset) << c.input;
    EXPECT_EQ(t.FormatRFC3339(), c.formatted) << c.input;
  }
}

struct BadCase {
  const char* input;
  const char* error;
};

TEST(TimeTest, RejectsAnythingButStrictRfc3339) {
  // Any syntax fault gives the generic message. A well-formed field out of range names that field,
  // so second 60 and offset minute 60 each report their own range error.
  const BadCase cases[] = {
      {"", "parsing time \"\": not RFC 3339 date and time"},
      {"2024-01-01", "parsing time \"2024-01-01\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00", "parsing time \"2024-01-01T00:00:00\": not RFC 3339 date and time"},
      {"2024-01-01t00:00:00Z", "parsing time \"2024-01-01t00:00:00Z\": not RFC 3339 date and time"},
      {"2024-01-01 00:00:00Z", "parsing time \"2024-01-01 00:00:00Z\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00z", "parsing time \"2024-01-01T00:00:00z\": not RFC 3339 date and time"},
      {"2024-1-01T00:00:00Z", "parsing time \"2024-1-01T00:00:00Z\": not RFC 3339 date and time"},
      {"24-01-01T00:00:00Z", "parsing time \"24-01-01T00:00:00Z\": not RFC 3339 date and time"},
      {"+2024-01-01T00:00:00Z",
       "parsing time \"+2024-01-01T00:00:00Z\": not RFC 3339 date and time"},
      {"2024-01-01T0:00:00Z", "parsing time \"2024-01-01T0:00:00Z\": not RFC 3339 date and time"},
      {" 2024-01-01T00:00:00Z",
       "parsing time \" 2024-01-01T00:00:00Z\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00Z ",
       "parsing time \"2024-01-01T00:00:00Z \": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00+0800",
       "parsing time \"2024-01-01T00:00:00+0800\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00+08",
       "parsing time \"2024-01-01T00:00:00+08\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00 08:00",
       "parsing time \"2024-01-01T00:00:00 08:00\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00.Z",
       "parsing time \"2024-01-01T00:00:00.Z\": not RFC 3339 date and time"},
      {"2024-01-01T00:00:00,5Z",
       "parsing time \"2024-01-01T00:00:00,5Z\": not RFC 3339 date and time"},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-00-01T00:00:00Z", "parsing time \"2024-00-01T00:00:00Z\": month out of range"},
      {"2024-01-00T00:00:00Z", "parsing time \"2024-01-00T00:00:00Z\": day out of range"},
      {"2024-01-32T00:00:00Z", "parsing time \"2024-01-32T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"1900-02-29T00:00:00Z", "parsing time \"1900-02-29T00:00:00Z\": day out of range"},
      {"2024-02-30T00:00:00Z", "parsing time \"2024-02-30T00:00:00Z\": day out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T23:60:00Z", "parsing time \"2024-01-01T23:60:00Z\": minute out of range"},
      {"2024-01-01T23:59:60Z", "parsing time \"2024-01-01T23:59:60Z\": second out of range"},
      {"2024-01-01T00:00:00+24:00",
       "parsing time \"2024-01-01T00:00:00+24:00\": time zone offset out of range"},
      {"2024-01-01T00:00:00-08:60",
       "parsing time \"2024-01-01T00:00:00-08:60\": time zone offset out of range"},
      {"2024-01-01T00:00:00\xff",
       "parsing time \"2024-01-01T00:00:00\\xff\": not RFC 3339 date and time"},
  };
  for (const auto& c : cases) {
    auto parsed = Time::ParseRFC3339(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    // The input is echoed in double quotes, and a byte that is not valid UTF-8 is written as an
    // escape such as \xff.
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").IsZero());
  // The zero instant is zero whatever offset it is shown in.
  EXPECT_TRUE(mustParse("0001-01-01T01:00:00+01:00").IsZero());
  EXPECT_FALSE(mustParse("0001-01-01T00:00:00.000000001Z").IsZero());
  // The Unix epoch is not the zero value; zero is the first instant of year 1, whatever offset it
  // is written in.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, FromUnixNormalisesAndKeepsOffset) {
  EXPECT_EQ(Time::FromUnix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(0, 0, 3600).FormatRFC3339(), "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(Time::FromUnix(0, 0, -1800).FormatRFC3339(), "1969-12-31T23:30:00-00:30");
  // A negative nanosecond part borrows a second, giving 9 s and 999999999 ns; 1.5e9 ns carries one
  // second, giving 11 s and 500000000 ns.
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  t = Time::FromUnix(10, 1'500'000'000);
  EXPECT_EQ(t.Unix(), 11);
  EXPECT_EQ(t.Nanosecond(), 500000000);
}

TEST(TimeTest, RoundTripsEveryFewDaysAcrossTheRange) {
  // Walks 0001..9999 with a stride that visits every month day and leap rule.
  for (std::int64_t seconds = -62135596800; seconds < 253402300800; seconds += 86400 * 37 + 3671) {
    // The stride of 37 days plus 3671 seconds moves the time of day as well as the date.
    Time t = Time::FromUnix(seconds, 0, 0);
    auto back = Time::ParseRFC3339(t.FormatRFC3339());
    ASSERT_TRUE(back.has_value()) << t.FormatRFC3339();
    ASSERT_EQ(back->Unix(), seconds) << t.FormatRFC3339();
    // An offset of -09:30 pushes the earliest instants back into year 0000, which formatting
    // accepts. It also checks that half-hour offsets survive formatting and parsing.
    Time shifted = t.In(-(9 * 3600 + 30 * 60));
    auto shiftedBack = Time::ParseRFC3339(shifted.FormatRFC3339());
    ASSERT_TRUE(shiftedBack.has_value()) << shifted.FormatRFC3339();
    ASSERT_TRUE(shiftedBack->Equal(t)) << shifted.FormatRFC3339();
  }
}

TEST(TimeTest, OffsetsChangeTheViewNotTheInstant) {
  Time t = mustParse("2024-06-01T10:00:00+02:00");
  EXPECT_EQ(t.UTC().FormatRFC3339(), "2024-06-01T08:00:00Z");
  EXPECT_EQ(t.In(-3 * 3600).FormatRFC3339(), "2024-06-01T05:00:00-03:00");
  EXPECT_TRUE(t.Equal(t.UTC()));
  EXPECT_TRUE(t.Equal(mustParse("2024-06-01T08:00:00Z")));
  EXPECT_FALSE(t.Equal(mustParse("2024-06-01T10:00:00Z")));
}

TEST(TimeTest, ZonesThatWouldNeedAFiveDigitOrNegativeYearAreNotTaken) {
  struct Case {
    const char* time;
    std::int32_t offset;
    const char* written;
  };
  // In leaves a time unchanged when the new offset would need year 10000 or a year below 0000. For
  // example, 9999-12-31T23:00-05:00 is 10000-01-01T04:00Z, so In(0) keeps -05:00.
  const Case cases[] = {
      {"9999-12-31T23:00:00-05:00", 0, "9999-12-31T23:00:00-05:00"},
      {"9999-12-31T18:59:59.5-05:00", 0, "9999-12-31T23:59:59.5Z"},
      {"9999-12-31T20:00:00Z", 8 * 3600, "9999-12-31T20:00:00Z"},
      {"0000-01-01T00:30:00+01:00", 0, "0000-01-01T00:30:00+01:00"},
      {"0001-01-01T00:00:00Z", -5 * 3600, "0000-12-31T19:00:00-05:00"},
      {"0000-01-01T00:00:00Z", -3600, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Time t = mustParse(c.time);
    const Time moved = t.In(c.offset);
    EXPECT_EQ(moved.FormatRFC3339(), c.written) << c.time;
    EXPECT_TRUE(moved.Equal(t)) << c.time;
  }
  const Time last = Time::FromUnix(Time::kLastUnixSecondOfYear9999);
  EXPECT_EQ(last.FormatRFC3339(), "9999-12-31T23:59:59Z");
  // In(1) would reach 10000-01-01, so the time stays in Z.
  EXPECT_EQ(last.In(1).FormatRFC3339(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(last.In(-3600).FormatRFC3339(), "9999-12-31T22:59:59-01:00");
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time t = mustParse("2024-12-31T23:59:59.9Z");
  Time later = t.Add(nanoseconds(200'000'000));
  EXPECT_EQ(later.FormatRFC3339(), "2025-01-01T00:00:00.1Z");
  EXPECT_EQ(later.Sub(t), nanoseconds(200'000'000));
  EXPECT_EQ(t.Sub(later), nanoseconds(-200'000'000));
  // Going back 0.900000001 s from .9 borrows one second, leaving 58.999999999.
  EXPECT_EQ(t.Add(nanoseconds(-900'000'001)).FormatRFC3339(), "2024-12-31T23:59:58.999999999Z");
  // From Dec 31 it is 1 day to Jan 1, 31 more to Feb 1 and 28 more to Mar 1 in 2025, which is not
  // a leap year.
  EXPECT_EQ(t.Add(std::chrono::hours(24 * 60)).FormatRFC3339(), "2025-03-01T23:59:59.9Z");
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  EXPECT_FALSE(t.Before(t));
  EXPECT_FALSE(t.After(t));
  // In keeps the instant, so the shifted copy is neither before nor after the original.
  Time sameInstant = later.In(3600);
  EXPECT_FALSE(sameInstant.Before(later));
  EXPECT_FALSE(sameInstant.After(later));
  EXPECT_EQ(sameInstant.OffsetSeconds(), 3600);
  // Add keeps the receiver's offset.
  EXPECT_EQ(later.Add(nanoseconds(5)).OffsetSeconds(), 0);
}

TEST(TimeTest, SubSaturatesBeyondTheDurationRange) {
  Time early = mustParse("0001-01-01T00:00:00Z");
  Time late = mustParse("9999-12-31T23:59:59Z");
  // Nearly 10000 years in nanoseconds is far beyond what int64 can hold (about 292 years), so Sub
  // clamps to the int64 limits.
  EXPECT_EQ(late.Sub(early).count(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(early.Sub(late).count(), std::numeric_limits<std::int64_t>::min());
}

TEST(TimeTest, NowIsUtcAndCurrent) {
  const auto before = std::chrono::system_clock::now();
  Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  const auto seconds = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  // The bounds are whole seconds from clock readings taken on either side of Now, so a floored
  // Unix() falls between them.
  EXPECT_GE(now.Unix(), seconds(before));
  EXPECT_LE(now.Unix(), seconds(after));
  EXPECT_TRUE(now.FormatRFC3339().ends_with("Z"));
}

}  // namespace
}  // namespace quelmaris

// The local time zone as POSIX systems take it, from the TZ variable.
#include "support/time_zone_posix.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace quelmaris {
namespace {

TEST(LocalOffsetAt, CoversYearsFarFromNow) {
  const testsupport::ScopedTimeZone zone("CST-8");
  EXPECT_EQ(LocalOffsetAt(253402300799), 8 * 3600);  // 9999-12-31T23:59:59Z
  EXPECT_EQ(LocalOffsetAt(-62135596800), 8 * 3600);  // 0001-01-01T00:00:00Z
}

TEST(LocalOffsetAt, InLocalZoneTakesTheOffsetOfThatInstant) {
  const testsupport::ScopedTimeZone zone("CST-8");
  const Time at = Time::FromUnix(1700000100, 5).InLocalZone();
  EXPECT_EQ(at.Unix(), 1700000100);
  EXPECT_EQ(at.Nanosecond(), 5);
  EXPECT_EQ(at.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(at.FormatRFC3339(), "2023-11-15T06:15:00.000000005+08:00");
  // Where the local date would leave four-digit years, the time keeps its own zone.
  EXPECT_EQ(Time::FromUnix(253402300799, 0, -3600).InLocalZone().OffsetSeconds(), -3600);
}

}  // namespace
}  // namespace quelmaris

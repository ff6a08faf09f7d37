/*
 * Checks the parsers for text printed by wg show. parseTransfer adds up the receive and send
 * counts of every line made of a peer and exactly two unsigned numbers, and fails only when no
 * line qualifies. parseLatestHandshake returns the newest positive handshake time, in the local
 * zone, with a found flag, and hasRecentHandshake asks whether a qualifying time falls in a window
 * around now. Lines that break the rules are skipped rather than failing the whole parse.
 */
#include "wireguard/tool_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include "support/time_zone_posix.h"

namespace quelmaris::wireguard {
namespace {

using namespace std::chrono_literals;

// Only text in the peer field; the tools tests also pass plain names such as peerA there.
constexpr const char* kPeerA = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=";
constexpr const char* kPeerB = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Builds one tab-separated two-field line, the shape of latest-handshakes output.
std::string line(const std::string& a, const std::string& b) { return a + "\t" + b + "\n"; }

// 100 + 5 = 105 received and 200 + 7 = 207 sent; transfer output sets no handshake, so the time
// stays zero.
TEST(ParseTransfer, SumsEveryPeer) {
  auto stats = parseTransfer(std::string(kPeerA) + "\t100\t200\n" + kPeerB + "\t5\t7\n");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->ReceiveBytes, 105u);
  EXPECT_EQ(stats->SendBytes, 207u);
  EXPECT_FALSE(stats->HasLatestHandshake);
  EXPECT_TRUE(stats->LatestHandshake.IsZero());
}

// Fields split on any run of spaces and tabs, and leading blanks and a trailing \r are ignored: 1
// + 3 = 4 and 2 + 4 = 6.
TEST(ParseTransfer, ReadsWindowsLineEndsAndAnySpacing) {
  auto stats = parseTransfer(std::string("  ") + kPeerA + "   1 \t 2\r\n" + kPeerB + " 3 4\r\n");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->ReceiveBytes, 4u);
  EXPECT_EQ(stats->SendBytes, 6u);
}

// Only the last line qualifies: signs, words, a missing or fourth field and 2^64 are refused line
// by line instead of wrapping, while leading zeros are fine, so 0010 reads as 10.
TEST(ParseTransfer, SkipsLinesThatDoNotQualify) {
  auto stats = parseTransfer(std::string(kPeerA) + "\t1\t2\textra\n" +    // four fields
                             kPeerA + "\t1\n" +                           // two fields
                             kPeerA + "\t-1\t2\n" +                       // sign
                             kPeerA + "\t+1\t2\n" +                       // sign
                             kPeerA + "\t1\tx\n" +                        // not a number
                             kPeerA + "\t18446744073709551616\t1\n" +     // above 64 bits
                             kPeerB + "\t18446744073709551615\t0010\n");  // the valid one
  ASSERT_TRUE(stats.has_value());
  // The largest uint64 is kept exactly because the over-large line before it was skipped, not
  // added.
  EXPECT_EQ(stats->ReceiveBytes, 18446744073709551615u);
  EXPECT_EQ(stats->SendBytes, 10u);
}

// Empty output, blank lines, garbage, extra fields, words and a count past 64 bits all end in the
// same error.
TEST(ParseTransfer, FailsWithoutAValidLine) {
  for (const std::string& output :
       {std::string(), std::string("\n"), std::string("\r\n\r\n"), std::string("garbage"),
        std::string(kPeerA) + "\t1\t2\t3\n", std::string(kPeerA) + "\tone\ttwo\n",
        std::string(kPeerA) + "\t99999999999999999999999\t1\n"}) {
    auto stats = parseTransfer(output);
    ASSERT_FALSE(stats.has_value()) << output;
    EXPECT_EQ(stats.error().Text(), "WireGuard 没有返回有效流量数据");
  }
}

TEST(ParseTransfer, ReadsTheLastLineWithoutLineFeed) {
  auto stats = parseTransfer(std::string(kPeerA) + "\t9\t8");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->ReceiveBytes, 9u);
  EXPECT_EQ(stats->SendBytes, 8u);
}

// Zero, negatives, words, wrong field counts and values past the representable range all mean no
// handshake and the zero time; 9223372036854775807 is refused, and so is 253402300800, one second
// past the value formatted in the next test.
TEST(ParseLatestHandshake, NoQualifyingLineGivesTheZeroTime) {
  for (const std::string& output : {std::string(), line(kPeerA, "0"), line(kPeerA, "-1"),
                                    line(kPeerA, "abc"), std::string(kPeerA) + "\t17\textra\n",
                                    std::string("17\n"), line(kPeerA, "9223372036854775808"),
                                    line(kPeerA, "9223372036854775807"),
                                    line(kPeerA, "253402300800")}) {
    auto [at, found] = parseLatestHandshake(output);
    EXPECT_FALSE(found) << output;
    EXPECT_TRUE(at.IsZero()) << output;
  }
}

// Unlike the transfer counts, a handshake time may carry a '+'; spaces separate the fields here
// too.
TEST(ParseLatestHandshake, AcceptsASignAndWindowsLineEnds) {
  auto [at, found] = parseLatestHandshake(std::string(kPeerA) + " +1700000000\r\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(at.Unix(), 1700000000);
}

// Out-of-range times are skipped rather than winning as the maximum, so the valid middle line is
// the answer.
TEST(ParseLatestHandshake, TimesPastTheYear9999DoNotHideOthers) {
  auto [at, found] = parseLatestHandshake(line(kPeerA, "9223372036854775807") +
                                          line(kPeerB, "1700000000") + line(kPeerA, "253402300800"));
  ASSERT_TRUE(found);
  EXPECT_EQ(at.Unix(), 1700000000);
  std::tie(at, found) = parseLatestHandshake(line(kPeerA, "253402300799"));
  ASSERT_TRUE(found);
  // One second earlier is the last accepted value; UTC() makes the check independent of the
  // machine's zone.
  EXPECT_EQ(at.UTC().FormatRFC3339(), "9999-12-31T23:59:59Z");
}

// A handshake counts when it is later than now - 180 s and no later than now + 60 s: -180 and 61
// fall outside, -179 and 60 inside.
TEST(HasRecentHandshake, WindowIsAfterNowMinus180AndUpToNowPlus60) {
  const std::int64_t now = 1'700'000'000;
  const Time t = Time::FromUnix(now);
  struct Case {
    std::int64_t offset;
    bool recent;
  };
  const Case cases[] = {{0, true},  {-179, true}, {-180, false}, {-181, false},
                        {60, true}, {61, false},  {-1, true},    {59, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(hasRecentHandshake(line(kPeerA, std::to_string(now + c.offset)), t), c.recent)
        << c.offset;
  }
}

// now carries half a second and the comparison keeps it: 180.5 s old is out, 179.5 s old is in,
// 59.5 s ahead is in, 60.5 s ahead is out.
TEST(HasRecentHandshake, FractionalNowIsComparedExactly) {
  const Time t = Time::FromUnix(1'700'000'000, 500'000'000);
  EXPECT_FALSE(hasRecentHandshake(line(kPeerA, "1699999820"), t));  // 180.5 s old
  EXPECT_TRUE(hasRecentHandshake(line(kPeerA, "1699999821"), t));   // 179.5 s old
  EXPECT_TRUE(hasRecentHandshake(line(kPeerA, "1700000060"), t));   // 59.5 s ahead
  EXPECT_FALSE(hasRecentHandshake(line(kPeerA, "1700000061"), t));  // 60.5 s ahead
}

TEST(HasRecentHandshake, AnyRecentPeerCountsAndBadLinesDoNot) {
  const std::int64_t now = 1'700'000'000;
  const Time t = Time::FromUnix(now);
  // One recent peer is enough even when another reports 0.
  EXPECT_TRUE(hasRecentHandshake(line(kPeerA, "0") + line(kPeerB, std::to_string(now - 5)), t));
  // A 0 handshake does not count even 10 s after time 0, where it would lie inside the window.
  EXPECT_FALSE(hasRecentHandshake(line(kPeerA, "0"), Time::FromUnix(0).Add(10s)));
  EXPECT_FALSE(hasRecentHandshake("", t));
  // A third field makes the line unusable, so the recent time in it is ignored.
  EXPECT_FALSE(hasRecentHandshake(std::string(kPeerA) + "\t" + std::to_string(now) + "\tx\n", t));
  EXPECT_FALSE(hasRecentHandshake(std::to_string(now) + "\n", t));
  // Two spaces and \r\n still parse.
  EXPECT_TRUE(hasRecentHandshake(std::string(kPeerA) + "  " + std::to_string(now) + "\r\n", t));
  EXPECT_FALSE(hasRecentHandshake(line(kPeerA, "9223372036854775807"), t));
}

// The handshake time is shown to people, so it is read in the local zone (TZ on POSIX).
TEST(ParseLatestHandshake, TheNewestPositiveTimeInLocalTime) {
  // POSIX TZ values give the offset west of UTC, so CST-8 is eight hours east, matching the 8 *
  // 3600 checked below.
  const testsupport::ScopedTimeZone zone("CST-8");
  auto [at, found] =
      parseLatestHandshake(line(kPeerA, "1700000000") + line(kPeerB, "1700000100") +
                           line(kPeerA, "0") + line(kPeerB, "-5") + line(kPeerA, "1699999999"));
  ASSERT_TRUE(found);
  // The newest value wins over lines after it, the 0 and -5 lines are skipped, and whole seconds
  // leave a nanosecond part of 0.
  EXPECT_EQ(at.Unix(), 1700000100);
  EXPECT_EQ(at.Nanosecond(), 0);
  EXPECT_EQ(at.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(at.FormatRFC3339(), "2023-11-15T06:15:00+08:00");
}

TEST(ParseLatestHandshake, LastHandshakeSecondOfYear9999StaysInUTC) {
  const testsupport::ScopedTimeZone zone("CST-8");
  // Eight hours east it would be the year 10000, which RFC 3339 cannot write.
  auto [at, found] = parseLatestHandshake(line(kPeerA, "253402300799"));
  ASSERT_TRUE(found);
  // The result keeps the UTC offset, so the formatted time ends in Z.
  EXPECT_EQ(at.FormatRFC3339(), "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace quelmaris::wireguard

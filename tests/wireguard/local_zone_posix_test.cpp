// The local time zone as POSIX systems take it, from the TZ variable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "wireguard/local_zone.h"
#include "wireguard/tool_output.h"

namespace quelmaris::wireguard {
namespace {

constexpr const char* kPeerA = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=";
constexpr const char* kPeerB = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

std::string line(const std::string& a, const std::string& b) { return a + "\t" + b + "\n"; }

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    ::setenv("TZ", "CST-8", 1);  // eight hours east, without daylight saving
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LatestHandshakeIsTheNewestPositiveTimeInLocalTime) {
  auto [at, found] =
      parseLatestHandshake(line(kPeerA, "1700000000") + line(kPeerB, "1700000100") +
                           line(kPeerA, "0") + line(kPeerB, "-5") + line(kPeerA, "1699999999"));
  ASSERT_TRUE(found);
  EXPECT_EQ(at.Unix(), 1700000100);
  EXPECT_EQ(at.Nanosecond(), 0);
  EXPECT_EQ(at.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(at.FormatRFC3339(), "2023-11-15T06:15:00+08:00");
}

TEST_F(LocalZone, LastHandshakeSecondOfYear9999StaysInUTC) {
  // Eight hours east it would be the year 10000, which RFC 3339 cannot write.
  auto [at, found] = parseLatestHandshake(line(kPeerA, "253402300799"));
  ASSERT_TRUE(found);
  EXPECT_EQ(at.FormatRFC3339(), "9999-12-31T23:59:59Z");
}

TEST_F(LocalZone, CoversYearsFarFromNow) {
  EXPECT_EQ(localOffsetAt(253402300799), 8 * 3600);  // 9999-12-31T23:59:59Z
  EXPECT_EQ(localOffsetAt(-62135596800), 8 * 3600);  // 0001-01-01T00:00:00Z
}

}  // namespace
}  // namespace quelmaris::wireguard

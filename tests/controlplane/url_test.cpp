#include "controlplane/url.h"

#include <gtest/gtest.h>

namespace quelmaris::controlplane {
namespace {

TEST(EscapePathSegment, KeepsTheAllowedSetAndEncodesEverythingElse) {
  EXPECT_EQ(EscapePathSegment("AZaz09-_.~$&+=:@"), "AZaz09-_.~$&+=:@");
  EXPECT_EQ(EscapePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(EscapePathSegment("?;,#%!*'()[]\"<>\\^`{|}"),
            "%3F%3B%2C%23%25%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(EscapePathSegment("设备"), "%E8%AE%BE%E5%A4%87");
  EXPECT_EQ(EscapePathSegment(std::string("\x00\x7f\xff", 3)), "%00%7F%FF");
  EXPECT_EQ(EscapePathSegment(""), "");
  EXPECT_EQ(EscapePathSegment(".."), "..");
}

TEST(HostWithoutPort, DropsPortAndBrackets) {
  EXPECT_EQ(HostWithoutPort("example.com:443"), "example.com");
  EXPECT_EQ(HostWithoutPort("example.com:"), "example.com");
  EXPECT_EQ(HostWithoutPort("example.com"), "example.com");
  EXPECT_EQ(HostWithoutPort("[::1]:8443"), "::1");
  EXPECT_EQ(HostWithoutPort("[fe80::1]"), "fe80::1");
}

}  // namespace
}  // namespace quelmaris::controlplane

/*
 * Pins the URL helpers by example. The examples show which bytes EscapePathSegment keeps and which
 * it writes as %XX, how HostWithoutPort strips a port and IPv6 brackets, and which authority forms
 * ParseURL accepts. Each form HostWithoutPort answers with an empty string is also one ParseURL
 * refuses.
 */
#include "controlplane/url.h"

#include <gtest/gtest.h>

namespace quelmaris::controlplane {
namespace {

TEST(EscapePathSegment, KeepsTheAllowedSetAndEncodesEverythingElse) {
  EXPECT_EQ(EscapePathSegment("AZaz09-_.~$&+=:@"), "AZaz09-_.~$&+=:@");
  // Hex digits are upper case, and each byte of a multi-byte UTF-8 character is escaped
  // separately.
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
  EXPECT_EQ(HostWithoutPort("[::1]:"), "::1");
  // Only the text after the last colon is taken as the port, so an unbracketed host with colons
  // keeps everything before it.
  EXPECT_EQ(HostWithoutPort("a:b:1"), "a:b");
  // Not a host with an optional port at all.
  EXPECT_EQ(HostWithoutPort("[a]b]:1"), "");
  EXPECT_EQ(HostWithoutPort("[::1"), "");
  EXPECT_EQ(HostWithoutPort("h:x"), "");
}

TEST(ParseURL, TakesAHostWithAnOptionalPortAndNothingElseAfterTheBrackets) {
  for (const char* good : {"https://example.com", "https://example.com:443/", "https://h:/",
                           "https://[::1]:8443/p", "https://[::1]", "https://a:b:1"}) {
    EXPECT_TRUE(ParseURL(good)) << good;
  }
  for (const char* bad :
       {"https://h:x", "https://h:+1", "https://[::1", "https://[::1]x", "https://[::1]]",
        "https://[a]b]:1", "https://[a]:1]", "https://[::1]:1:2"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  // Userinfo, query and fragment are split off; host keeps the brackets and the port.
  const auto url = ParseURL("https://u@[::1]:8443/p?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]:8443");
  EXPECT_EQ(HostWithoutPort(url->host), "::1");
}

}  // namespace
}  // namespace quelmaris::controlplane

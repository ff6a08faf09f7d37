/*
 * Tests the two address parsers. parseIPv4Endpoint accepts only a literal dotted-decimal IPv4
 * address with a decimal port, so nothing is looked up or guessed. resolveUDPAddress may look up a
 * host name, gives back its first IPv4 address, and names the whole input in its error text.
 */
#include "tcprelay/relay_socket.h"

#include <gtest/gtest.h>

namespace quelmaris::tcprelay {
namespace {

// The port may have at most five digits, leading zeros included: "00080" reads as 80, but "000080"
// has six digits and is refused.
TEST(ParseIPv4Endpoint, TakesDottedDecimalAndAPortUpTo65535) {
  const auto endpoint = parseIPv4Endpoint("198.51.100.20:443");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->String(), "198.51.100.20:443");
  ASSERT_TRUE(parseIPv4Endpoint("127.0.0.1:65535"));
  EXPECT_EQ(parseIPv4Endpoint("127.0.0.1:65535")->port, 65535);
  // Leading zeros count towards the five digits a port may have.
  ASSERT_TRUE(parseIPv4Endpoint("127.0.0.1:00080"));
  EXPECT_EQ(parseIPv4Endpoint("127.0.0.1:00080")->port, 80);
  EXPECT_FALSE(parseIPv4Endpoint("127.0.0.1:000080"));
}

TEST(ParseIPv4Endpoint, RefusesWhatADialMustNotResolveOrGuess) {
  for (const char* text :
       {"relay.example:443", "[::1]:443", "::1:443", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
        "127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:8 0", "127.0.0.01:80",
        "127.0.0:80", "256.0.0.1:80", ":80", ""}) {
    // Refused here: host names, IPv6, a missing or empty port, ports above 65535, a sign, an inner
    // space, a leading zero in an octet ("01"), three octets, an octet above 255, a missing host
    // and empty text.
    EXPECT_FALSE(parseIPv4Endpoint(text)) << text;
  }
}

TEST(ResolveUDPAddress, GivesTheFirstIPv4AddressAndKeepsTheWildcardForNoHost) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c :
       {Case{"127.0.0.1:0", "127.0.0.1:0"}, Case{"localhost:5300", "127.0.0.1:5300"},
        Case{":5000", "0.0.0.0:5000"}, Case{"127.0.0.1:", "127.0.0.1:0"}}) {
    auto address = resolveUDPAddress(c.text);
    ASSERT_TRUE(address.has_value()) << c.text << ": " << address.error().Text();
    EXPECT_EQ(address->String(), c.want) << c.text;
  }
}

TEST(ResolveUDPAddress, RefusesWhatIsNotAnIPv4HostAndPort) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A port above 65535, a service name, a sign or six digits gives "invalid port"; an IPv6 host
  // fails the lookup because it has no IPv4 address.
  for (const Case& c : {Case{"127.0.0.1", "address 127.0.0.1: missing port in address"},
                        Case{"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
                        Case{"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
                        Case{"127.0.0.1:+80", "address 127.0.0.1:+80: invalid port"},
                        Case{"127.0.0.1:000080", "address 127.0.0.1:000080: invalid port"},
                        Case{"[::1]:5000", "lookup ::1: no suitable address"}}) {
    auto address = resolveUDPAddress(c.text);
    ASSERT_FALSE(address.has_value()) << c.text;
    EXPECT_EQ(address.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quelmaris::tcprelay

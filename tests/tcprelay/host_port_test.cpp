/*
 * Pins parseIPv4Endpoint to strict dotted-decimal IPv4 with a required decimal port from 0 to
 * 65535.
 */
#include "tcprelay/host_port.h"

#include <gtest/gtest.h>

namespace quelmaris::tcprelay {
namespace {

TEST(ParseIPv4Endpoint, TakesDottedDecimalAndAPortUpTo65535) {
  const auto endpoint = parseIPv4Endpoint("198.51.100.20:443");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->String(), "198.51.100.20:443");
  ASSERT_TRUE(parseIPv4Endpoint("127.0.0.1:65535"));
  EXPECT_EQ(parseIPv4Endpoint("127.0.0.1:65535")->port, 65535);
}

TEST(ParseIPv4Endpoint, RefusesWhatADialMustNotResolveOrGuess) {
  // Names, IPv6, missing or signed ports, ports above 65535, inner spaces, leading zeros and short
  // addresses all fail.
  for (const char* text :
       {"relay.example:443", "[::1]:443", "::1:443", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
        "127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:8 0", "127.0.0.01:80",
        "127.0.0:80", "256.0.0.1:80", ":80", ""}) {
    EXPECT_FALSE(parseIPv4Endpoint(text)) << text;
  }
}

}  // namespace
}  // namespace quelmaris::tcprelay

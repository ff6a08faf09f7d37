/*
 * Checks the text parsers in wireguard/ip_text.h against tables of accepted and refused inputs.
 * isIPAddress takes IPv4 and IPv6 forms, with a flag that decides whether an IPv6 zone after '%'
 * is allowed. isIPPrefix takes an address plus '/' and a length. splitEndpoint only splits host
 * from port, and parseEndpointPort then turns the port text into a number. The signed and unsigned
 * decimal parsers are checked at both ends of their 64-bit ranges.
 */
#include "wireguard/ip_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quelmaris::wireguard {
namespace {

TEST(IPText, Addresses) {
  const char* accepted[] = {
      "0.0.0.0",
      "255.255.255.255",
      "10.0.0.1",
      "::",
      "::1",
      "1::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6::",
      "::2:3:4:5:6:7:8",
      "FFFF::abcd",
      "0000:0000::0001",
      "::ffff:1.2.3.4",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "64:ff9b::192.0.2.33",
  };
  for (const char* text : accepted) {
    EXPECT_TRUE(isIPAddress(text, false)) << text;
    EXPECT_TRUE(isIPAddress(text, true)) << text;
  }
  const char* refused[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "1.2.3.-4",
      "1..2.3",
      ".1.2.3",
      "1.2.3.4.",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.0x1",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7",
      "g::1",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:1",
      "::01.2.3.4",
      "example.com",
      "%eth0",
      "1",
      "[::1]",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(isIPAddress(text, true)) << text;
  }
}

// A zone is allowed only after an IPv6 address and must not be empty. It may hold a space
// ("Ethernet 2"), but no CR, LF, NUL or comma.
TEST(IPText, ZonesOnlyWhereAllowedAndNeverBreakingALine) {
  EXPECT_TRUE(isIPAddress("fe80::1%eth0", true));
  EXPECT_TRUE(isIPAddress("fe80::1%12", true));
  EXPECT_TRUE(isIPAddress("fe80::1%Ethernet 2", true));
  EXPECT_FALSE(isIPAddress("fe80::1%eth0", false));
  EXPECT_FALSE(isIPAddress("fe80::1%", true));
  EXPECT_FALSE(isIPAddress("1.2.3.4%eth0", true));
  EXPECT_FALSE(isIPAddress("fe80::1%eth0\n", true));
  EXPECT_FALSE(isIPAddress("fe80::1%eth0\r", true));
  // The string is built with an explicit length of 12 so that the NUL is part of the text; a plain
  // literal would end before it.
  EXPECT_FALSE(isIPAddress(std::string("fe80::1%eth\0", 12), true));
  EXPECT_FALSE(isIPAddress("fe80::1%a,b", true));
  EXPECT_FALSE(isIPAddress("fe80::x%eth0", true));
}

TEST(IPText, Prefixes) {
  const char* accepted[] = {"0.0.0.0/0", "10.1.2.3/8", "10.0.0.0/32",        "::/0",
                            "::/128",    "fd00::1/64", "::ffff:1.2.3.4/128", "1.2.3.4/9"};
  for (const char* text : accepted) EXPECT_TRUE(isIPPrefix(text)) << text;
  const char* refused[] = {
      "10.0.0.0",    "10.0.0.0/",       "10.0.0.0/33",  "::/129",      "10.0.0.0/08",
      "10.0.0.0/00", "10.0.0.0/+8",     "10.0.0.0/-0",  "10.0.0.0/ 8", "10.0.0.0/8 ",
      "/8",          "fe80::1%eth0/64", "10.0.0.0/8/8", "10.0.0.0//8", "10.0.0.0/1000",
      "010.0.0.0/8"};
  for (const char* text : refused) EXPECT_FALSE(isIPPrefix(text)) << text;
}

// Only the split is checked: an empty host or port still splits, as ":80" and "gw:" show.
// Unbracketed text must hold exactly one colon, so "::1:53" fails. A bracketed host must be
// followed directly by ":" and must contain no further brackets.
TEST(IPText, SplitEndpoint) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"gw:51820", true, "gw", "51820"},
      {"[::1]:53", true, "::1", "53"},
      {"[gw.example]:1", true, "gw.example", "1"},
      {":80", true, "", "80"},
      {"gw:", true, "gw", ""},
      {"[]:80", true, "", "80"},
      {"gw", false, "", ""},
      {"::1:53", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]53", false, "", ""},
      {"[::1]:53:54", false, "", ""},
      {"[::1:53", false, "", ""},
      {"a[b:53", false, "", ""},
      {"a]b:53", false, "", ""},
      {"[a]b]:53", false, "", ""},
      {"[[a]:53", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto split = splitEndpoint(c.text);
    ASSERT_EQ(split.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
  }
}

// A port takes one optional '+' and any number of leading zeros. The 28-character case shows that
// the zeros never count toward overflow. The value must fall in 1..65535, so every spelling of
// zero fails. A '-' fails even on "-0".
TEST(IPText, EndpointPortTakesASignAndLeadingZeros) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"51820", 51820},
      {"1", 1},
      {"65535", 65535},
      {"+51820", 51820},
      {"+0051820", 51820},
      {"0000000000000000000000065535", 65535},  // more leading zeros than any integer holds
      {"-0000000000000000000000000001", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-0", std::nullopt},
      {"000", std::nullopt},
      {"-1", std::nullopt},
      {"-51820", std::nullopt},
      {"65536", std::nullopt},
      {"+65536", std::nullopt},
      {"0065536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"51820\n", std::nullopt},
      {"http", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseEndpointPort(c.text), c.port) << c.text;
  }
}

// The signed parser covers the full int64 range, with one optional sign. One digit past either end
// fails instead of wrapping. The unsigned parser refuses any sign, even '+', but accepts leading
// zeros ("000" is 0).
TEST(IPText, Decimals) {
  EXPECT_EQ(parseSignedDecimal("0"), 0);
  EXPECT_EQ(parseSignedDecimal("+0051820"), 51820);
  EXPECT_EQ(parseSignedDecimal("-17"), -17);
  EXPECT_EQ(parseSignedDecimal("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parseSignedDecimal("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1 ", " 1",
                          "1_000", "0x10", "1e3", "--1"}) {
    EXPECT_FALSE(parseSignedDecimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseUnsignedDecimal("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parseUnsignedDecimal("000"), 0u);
  for (const char* bad : {"", "+1", "-1", "18446744073709551616", "99999999999999999999", "1.0"}) {
    EXPECT_FALSE(parseUnsignedDecimal(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quelmaris::wireguard

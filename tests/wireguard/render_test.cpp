/*
 * Checks that Render turns a Config into WireGuard configuration text or refuses it with one exact
 * message, and that validateKey accepts only well-formed keys. The layout tests compare whole
 * rendered strings, so any change to line order, separators or blank lines shows up there. The
 * RenderValidation table applies one Mutation to a copy of validConfig per case and expects either
 * success or a precise error. Cases that break two fields at once pin the order of the checks: the
 * private key before the endpoint, Addresses before AllowedIPs before DNS before the endpoint, the
 * port before the keepalive, and the keepalive before the MTU.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "wireguard/config.h"

namespace quelmaris::wireguard {
namespace {

// A padded standard base64 key that validateKey accepts; it appears verbatim in every expected
// PrivateKey line, so Render copies the key text unchanged.
constexpr const char* kPrivate = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
// The peer key used as PeerPublicKey; it contains a '/', which PrivateKeyURLAlphabet swaps for '_'
// to show that the URL-safe alphabet is refused.
constexpr const char* kPeer = "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=";

// Every field here passes validation, so a test that changes one field and then sees an error
// knows that field caused it.
Config validConfig() {
  Config c;
  c.PrivateKey = SecretBytes(kPrivate);
  c.Addresses = {"10.64.0.2/32", "fd00:64::2/128"};
  c.DNS = {"1.1.1.1", "1.0.0.1"};
  // 1280 lies inside the accepted 576 to 9000 range; 0 would mean no MTU line at all.
  c.MTU = 1280;
  c.PeerPublicKey = kPeer;
  // An IPv4 host with a port; IPv6 hosts need brackets, as the endpoint cases show.
  c.Endpoint = "198.51.100.20:51820";
  c.AllowedIPs = {"0.0.0.0/0", "::/0"};
  c.PersistentKeepalive = 25;
  return c;
}

// Folds a failure into "error: " plus its text, so EXPECT_EQ against an expected layout prints the
// message instead of reading a value that is not there.
std::string render(const Config& c) {
  auto text = Render(c);
  if (!text) return "error: " + text.error().Text();
  return std::string(text->view());
}

// MTU is written before DNS although the fields are set the other way round, list entries are
// joined with ", ", one blank line separates the sections and the text ends with a newline.
TEST(Render, WritesTheFixedLayout) {
  EXPECT_EQ(render(validConfig()),
            "[Interface]\n"
            "PrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
            "Address = 10.64.0.2/32, fd00:64::2/128\n"
            "MTU = 1280\n"
            "DNS = 1.1.1.1, 1.0.0.1\n"
            "\n"
            "[Peer]\n"
            "PublicKey = ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=\n"
            "Endpoint = 198.51.100.20:51820\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\n"
            "PersistentKeepalive = 25\n");
}

// MTU 0 and an empty DNS list drop their lines entirely, while a keepalive of 0 is still written;
// a one-entry list gets no separator.
TEST(Render, LeavesOutMTUAndDNSLinesWhenUnsetAndWritesKeepaliveZero) {
  Config c = validConfig();
  c.MTU = 0;
  c.DNS.clear();
  c.PersistentKeepalive = 0;
  c.Addresses = {"10.64.0.2/32"};
  c.AllowedIPs = {"10.0.0.0/8"};
  EXPECT_EQ(render(c),
            "[Interface]\n"
            "PrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
            "Address = 10.64.0.2/32\n"
            "\n"
            "[Peer]\n"
            "PublicKey = ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=\n"
            "Endpoint = 198.51.100.20:51820\n"
            "AllowedIPs = 10.0.0.0/8\n"
            "PersistentKeepalive = 0\n");
}

// Render does not normalise what it accepts: host bits, upper case, leading zeros, a zone and a
// port written as +0051820 all come out as given. The port takes a sign and leading zeros, unlike
// a prefix length (see PrefixSign and PrefixLeadingZero). 576 and 65535 are the lowest MTU and the
// highest keepalive that pass.
TEST(Render, WritesEveryValueExactlyAsGiven) {
  Config c = validConfig();
  c.Addresses = {"10.64.0.77/24", "FD00:0064:0000::0002/64"};  // host bits, case, zeros kept
  c.DNS = {"2606:4700:4700::1111", "fe80::1%eth0"};
  c.Endpoint = "[2001:DB8::1]:+0051820";
  c.AllowedIPs = {"::ffff:10.0.0.0/104"};
  c.MTU = 576;
  c.PersistentKeepalive = 65535;
  EXPECT_EQ(render(c),
            "[Interface]\n"
            "PrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
            "Address = 10.64.0.77/24, FD00:0064:0000::0002/64\n"
            "MTU = 576\n"
            "DNS = 2606:4700:4700::1111, fe80::1%eth0\n"
            "\n"
            "[Peer]\n"
            "PublicKey = ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=\n"
            "Endpoint = [2001:DB8::1]:+0051820\n"
            "AllowedIPs = ::ffff:10.0.0.0/104\n"
            "PersistentKeepalive = 65535\n");
}

// Two calls on equal input give the same bytes, compared directly and through their SHA-256
// digests.
TEST(Render, SameConfigGivesTheSameBytes) {
  auto first = Render(validConfig());
  auto second = Render(validConfig());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->view(), second->view());
  EXPECT_EQ(Sha256Hex(first->view()), Sha256Hex(second->view()));
}

// After rendering, the secret is still readable through view() and the other fields hold their
// values.
TEST(Render, DoesNotChangeItsInput) {
  const Config c = validConfig();
  ASSERT_TRUE(Render(c).has_value());
  EXPECT_EQ(c.PrivateKey.view(), kPrivate);
  EXPECT_EQ(c.Endpoint, "198.51.100.20:51820");
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
}

// One validation case: a name for the test listing, the change applied to a copy of validConfig,
// and the expected error text.
struct Mutation {
  const char* name;
  std::function<void(Config&)> change;
  std::string error;  // empty: must render
};

// Names the case in test listings instead of dumping its bytes (pointers that change every run).
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }

// Parameterised over kMutations; each instance is named by the generator passed to
// INSTANTIATE_TEST_SUITE_P.
class RenderValidation : public ::testing::TestWithParam<Mutation> {};

// An empty expected error means the change must still render; otherwise the text must match
// exactly, which also fixes the wording of each message.
TEST_P(RenderValidation, ReportsTheFirstFailingCheck) {
  Config c = validConfig();
  GetParam().change(c);
  auto text = Render(c);
  if (GetParam().error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // when there is no value.
    EXPECT_TRUE(text.has_value()) << text.error().Text();
    return;
  }
  // ASSERT stops the test here, so error() below is never called on a success.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), GetParam().error);
}

// Values at the very ends of int64 check that the range tests on MTU and PersistentKeepalive still
// reject them.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Grouped by field. Cases that break two fields say which message wins, so reordering the checks
// inside Render breaks them. Quoted values in messages escape control characters, as
// PrefixLineBreakQuoted shows with \n.
const Mutation kMutations[] = {
    // Keys.
    {"PrivateKeyLineFeed",
     [](Config& c) { c.PrivateKey = SecretBytes(std::string(kPrivate) + "\n"); },
     "私钥无效: WireGuard 密钥包含非法字符"},
    {"PrivateKeyCarriageReturnInside",
     [](Config& c) {
       // A carriage return in the middle, not only at the end, is reported as an illegal character
       // rather than a format error.
       c.PrivateKey = SecretBytes("AQBPDPPGJosQGbeWIF8RUIWU\rAkTEOslSROadLV6rVfP=");
     },
     "私钥无效: WireGuard 密钥包含非法字符"},
    {"PrivateKeyUnpadded",
     [](Config& c) { c.PrivateKey = SecretBytes("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"); },
     "私钥无效: WireGuard 密钥格式无效"},
    {"PrivateKey31Bytes",
     [](Config& c) { c.PrivateKey = SecretBytes("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="); },
     "私钥无效: WireGuard 密钥格式无效"},
    {"PrivateKey33Bytes",
     [](Config& c) { c.PrivateKey = SecretBytes("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"); },
     "私钥无效: WireGuard 密钥格式无效"},
    {"PrivateKeyLeadingSpace",
     [](Config& c) { c.PrivateKey = SecretBytes(std::string(" ") + kPrivate); },
     "私钥无效: WireGuard 密钥格式无效"},
    {"PrivateKeyEmpty", [](Config& c) { c.PrivateKey = SecretBytes(); },
     "私钥无效: WireGuard 密钥格式无效"},
    {"PrivateKeyURLAlphabet",
     [](Config& c) { c.PrivateKey = SecretBytes("ZWRvdIscm5dovd7rxNWfqUA6l9h3spb9gC6_eBTAs2G="); },
     "私钥无效: WireGuard 密钥格式无效"},
    {"PeerKeyTrailingLineFeed", [](Config& c) { c.PeerPublicKey = std::string(kPeer) + "\n"; },
     "网关公钥无效: WireGuard 密钥包含非法字符"},
    {"PeerKeyGarbage", [](Config& c) { c.PeerPublicKey = "not-a-key"; },
     "网关公钥无效: WireGuard 密钥格式无效"},
    {"BadPrivateKeyWinsOverBadEndpoint",
     [](Config& c) {
       // The private key, the peer key and the endpoint are all bad; only the private key's
       // message is reported.
       c.PrivateKey = SecretBytes("x");
       c.PeerPublicKey = "y";
       c.Endpoint = "nope";
     },
     "私钥无效: WireGuard 密钥格式无效"},
    // Lists.
    {"NoAddresses", [](Config& c) { c.Addresses.clear(); }, "隧道地址和路由不能为空"},
    {"NoAllowedIPs", [](Config& c) { c.AllowedIPs.clear(); }, "隧道地址和路由不能为空"},
    {"EmptyListsBeatBadEntries",
     [](Config& c) {
       // "bad" is never parsed because the empty AllowedIPs is reported first, ahead of any entry
       // check.
       c.Addresses = {"bad"};
       c.AllowedIPs.clear();
     },
     "隧道地址和路由不能为空"},
    {"BareAddress",
     [](Config& c) {
       // The first entry passes and the second lacks a prefix length; the message quotes only the
       // failing entry.
       c.Addresses = {"10.64.0.2/32", "10.64.0.3"};
     },
     "隧道网络无效: \"10.64.0.3\""},
    {"AddressesCheckedBeforeAllowedIPs",
     [](Config& c) {
       // A length of 33 is past the IPv4 maximum of 32, and it wins over the bad AllowedIPs entry.
       c.Addresses = {"10.64.0.2/33"};
       c.AllowedIPs = {"bad"};
     },
     "隧道网络无效: \"10.64.0.2/33\""},
    {"AllowedIPsBeforeDNS",
     [](Config& c) {
       // 129 is past the IPv6 maximum of 128; the bad DNS entry is not reached.
       c.AllowedIPs = {"0.0.0.0/0", "::/129"};
       c.DNS = {"bad"};
     },
     "隧道网络无效: \"::/129\""},
    {"PrefixLeadingZero", [](Config& c) { c.AllowedIPs = {"10.0.0.0/08"}; },
     "隧道网络无效: \"10.0.0.0/08\""},
    {"PrefixSign", [](Config& c) { c.AllowedIPs = {"10.0.0.0/+8"}; },
     "隧道网络无效: \"10.0.0.0/+8\""},
    {"PrefixEmptyLength", [](Config& c) { c.AllowedIPs = {"10.0.0.0/"}; },
     "隧道网络无效: \"10.0.0.0/\""},
    {"PrefixOctetLeadingZero", [](Config& c) { c.AllowedIPs = {"10.0.0.01/32"}; },
     "隧道网络无效: \"10.0.0.01/32\""},
    {"PrefixWithZone", [](Config& c) { c.Addresses = {"fe80::1%eth0/64"}; },
     "隧道网络无效: \"fe80::1%eth0/64\""},
    {"PrefixLineBreakQuoted", [](Config& c) { c.Addresses = {"10.0.0.1/32\nDNS = 6.6.6.6"}; },
     "隧道网络无效: \"10.0.0.1/32\\nDNS = 6.6.6.6\""},
    {"PrefixSurroundingSpace", [](Config& c) { c.Addresses = {" 10.0.0.1/32"}; },
     "隧道网络无效: \" 10.0.0.1/32\""},
    {"IPv4FullLengthPrefix", [](Config& c) { c.Addresses = {"10.64.0.2/32"}; }, ""},
    {"IPv6FullLengthPrefix", [](Config& c) { c.Addresses = {"fd00::2/128"}; }, ""},
    {"IPv6ZeroPrefix", [](Config& c) { c.AllowedIPs = {"::/0"}; }, ""},
    // DNS.
    {"DNSPrefix",
     [](Config& c) {
       // DNS entries must be bare addresses, so the prefix form is refused even after a valid
       // first entry.
       c.DNS = {"1.1.1.1", "1.0.0.0/24"};
     },
     "DNS 地址无效: \"1.0.0.0/24\""},
    {"DNSEmptyEntry", [](Config& c) { c.DNS = {""}; }, "DNS 地址无效: \"\""},
    {"DNSName", [](Config& c) { c.DNS = {"dns.example"}; }, "DNS 地址无效: \"dns.example\""},
    {"DNSIPv4WithZone", [](Config& c) { c.DNS = {"1.1.1.1%eth0"}; },
     "DNS 地址无效: \"1.1.1.1%eth0\""},
    {"DNSEmptyZone", [](Config& c) { c.DNS = {"fe80::1%"}; }, "DNS 地址无效: \"fe80::1%\""},
    {"DNSZoneWithLineBreak", [](Config& c) { c.DNS = {"fe80::1%eth0\n[Peer]"}; },
     "DNS 地址无效: \"fe80::1%eth0\\n[Peer]\""},
    {"DNSZoneWithComma", [](Config& c) { c.DNS = {"fe80::1%eth0, 6.6.6.6"}; },
     "DNS 地址无效: \"fe80::1%eth0, 6.6.6.6\""},
    {"DNSBareAddressesAccepted",
     [](Config& c) {
       // Bare IPv4, IPv6 and loopback addresses all pass.
       c.DNS = {"10.64.0.1", "fd00::1", "::1"};
     },
     ""},
    {"DNSBeforeEndpoint",
     [](Config& c) {
       // An octet of 300 is out of range; the empty endpoint, which would also fail, is checked
       // later.
       c.DNS = {"300.1.1.1"};
       c.Endpoint = "";
     },
     "DNS 地址无效: \"300.1.1.1\""},
    // Endpoint.
    {"EndpointWithoutPort", [](Config& c) { c.Endpoint = "198.51.100.20"; }, "网关端点无效"},
    {"EndpointEmptyHost", [](Config& c) { c.Endpoint = ":51820"; }, "网关端点无效"},
    {"EndpointEmptyBracketedHost", [](Config& c) { c.Endpoint = "[]:51820"; }, "网关端点无效"},
    {"EndpointUnbracketedIPv6", [](Config& c) { c.Endpoint = "2001:db8::1:51820"; },
     "网关端点无效"},
    {"EndpointBracketsWithoutPort", [](Config& c) { c.Endpoint = "[2001:db8::1]"; },
     "网关端点无效"},
    {"EndpointUnclosedBracket", [](Config& c) { c.Endpoint = "[2001:db8::1:51820"; },
     "网关端点无效"},
    {"EndpointStrayBracket", [](Config& c) { c.Endpoint = "gw]:51820"; }, "网关端点无效"},
    {"EndpointLineFeedInHost", [](Config& c) { c.Endpoint = "gw\n[Peer]:51820"; }, "网关端点无效"},
    {"EndpointCarriageReturnInHost", [](Config& c) { c.Endpoint = "gw\r:51820"; }, "网关端点无效"},
    {"EndpointIPv6Bracketed", [](Config& c) { c.Endpoint = "[2001:db8::1]:51820"; }, ""},
    {"EndpointName", [](Config& c) { c.Endpoint = "gw-1.example.net:443"; }, ""},
    {"PortEmpty", [](Config& c) { c.Endpoint = "gw.example:"; }, "网关端口无效"},
    {"PortZero", [](Config& c) { c.Endpoint = "gw.example:0"; }, "网关端口无效"},
    {"Port65536", [](Config& c) { c.Endpoint = "gw.example:65536"; }, "网关端口无效"},
    {"PortNegative", [](Config& c) { c.Endpoint = "gw.example:-1"; }, "网关端口无效"},
    {"PortName", [](Config& c) { c.Endpoint = "gw.example:http"; }, "网关端口无效"},
    {"PortHuge", [](Config& c) { c.Endpoint = "gw.example:99999999999999999999999"; },
     "网关端口无效"},
    {"PortLineFeed", [](Config& c) { c.Endpoint = "gw.example:51820\n"; }, "网关端口无效"},
    {"PortBounds", [](Config& c) { c.Endpoint = "gw.example:65535"; }, ""},
    {"PortOne", [](Config& c) { c.Endpoint = "gw.example:1"; }, ""},
    {"PortBeforeKeepalive",
     [](Config& c) {
       // Port 0 is refused before the negative keepalive is looked at.
       c.Endpoint = "gw.example:0";
       c.PersistentKeepalive = -1;
     },
     "网关端口无效"},
    // Numbers.
    {"Keepalive65536", [](Config& c) { c.PersistentKeepalive = 65536; }, "Keepalive 参数无效"},
    {"KeepaliveNegative", [](Config& c) { c.PersistentKeepalive = -1; }, "Keepalive 参数无效"},
    {"KeepaliveMinimum", [](Config& c) { c.PersistentKeepalive = kMin; }, "Keepalive 参数无效"},
    {"KeepaliveBeforeMTU",
     [](Config& c) {
       // 70000 is above the 65535 keepalive limit and is reported ahead of the invalid MTU.
       c.PersistentKeepalive = 70000;
       c.MTU = 1;
     },
     "Keepalive 参数无效"},
    {"MTU575", [](Config& c) { c.MTU = 575; }, "MTU must be between 576 and 9000"},
    {"MTU9001", [](Config& c) { c.MTU = 9001; }, "MTU must be between 576 and 9000"},
    {"MTUNegative", [](Config& c) { c.MTU = -1; }, "MTU must be between 576 and 9000"},
    {"MTUMinimum", [](Config& c) { c.MTU = kMin; }, "MTU must be between 576 and 9000"},
    {"MTUMaximum", [](Config& c) { c.MTU = kMax; }, "MTU must be between 576 and 9000"},
    {"MTU9000", [](Config& c) { c.MTU = 9000; }, ""},
};

// The generator returns each Mutation's name as the test name; gtest needs these to be unique and
// made only of letters, digits and underscores, which every name in the table is.
INSTANTIATE_TEST_SUITE_P(Checks, RenderValidation, ::testing::ValuesIn(kMutations),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer key message is the key error with a prefix; Cause() keeps the inner error, whose text
// is validateKey's own message.
TEST(Render, ErrorsWrapTheKeyError) {
  Config c = validConfig();
  c.PeerPublicKey = "short";
  auto text = Render(c);
  ASSERT_FALSE(text.has_value());
  ASSERT_NE(text.error().Cause(), nullptr);
  EXPECT_EQ(text.error().Cause()->Text(), "WireGuard 密钥格式无效");
}

// validateKey returns an empty optional for an accepted key and an error otherwise.
TEST(ValidateKey, AcceptsExactly32BytesOfPaddedStandardBase64) {
  EXPECT_FALSE(validateKey(kPrivate).has_value());
  EXPECT_FALSE(validateKey(kPeer).has_value());
  // Non-zero trailing bits are not refused.
  EXPECT_FALSE(validateKey("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=").has_value());

  // Each refused key with its message. Only the line breaks give the illegal-character message,
  // even a lone "\r" that is also far too short, so characters are checked before length; a
  // trailing space, missing or extra padding, padding in the middle, a '*' and the empty string
  // are format errors.
  const std::pair<std::string, std::string> refused[] = {
      {std::string(kPrivate) + "\n", "WireGuard 密钥包含非法字符"},
      {"\r", "WireGuard 密钥包含非法字符"},
      {std::string(kPrivate) + " ", "WireGuard 密钥格式无效"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "WireGuard 密钥格式无效"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy==", "WireGuard 密钥格式无效"},
      {"AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP==", "WireGuard 密钥格式无效"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY=RobHB0eHyA=", "WireGuard 密钥格式无效"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eH*A=", "WireGuard 密钥格式无效"},
      {"", "WireGuard 密钥格式无效"},
  };
  // Streaming the key into each assertion names the case that failed.
  for (const auto& [key, message] : refused) {
    auto err = validateKey(key);
    ASSERT_TRUE(err.has_value()) << key;
    EXPECT_EQ(err->Text(), message) << key;
  }
}

}  // namespace
}  // namespace quelmaris::wireguard

/*
 * Tests evaluateLeakCheck, which judges a network snapshot while connected, and the JSON form of
 * its report. The verdict needs an IPv4 default route on the tunnel interface, tunnel DNS on that
 * interface, and the formal flag; IPv6 is reported but does not decide the result. The report
 * copies the snapshot's routes and DNS sets unchanged, and a disconnected call judges nothing.
 */
#include "cli/leak_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelmaris::cli {
namespace {

// The tests compare whole strings, so these texts must change whenever the report's wording does.
const std::string kIPv4Warning = "IPv4 默认路由没有指向 QuelmarisVPN。";
const std::string kDNSWarning = "QuelmarisVPN 接口没有使用指定的隧道 DNS。";
const std::string kResidual = "检测到 WireGuard 服务正在运行，但没有正式连接状态；请断开残留隧道。";
const std::string kPassed = "连接级断网保护、IPv4、IPv6 和 DNS 路由检查通过。";
const std::string kFailed = "泄漏自检发现需要处理的项目。";

std::string Compact(const JsonValue& value) {
  auto text = EncodeJson(value, JsonStyle::Compact);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Next hop and metric are fixed because the cases vary only the prefix and the alias.
NetworkRoute Route(std::string prefix, std::string alias) {
  return NetworkRoute{std::move(prefix), std::move(alias), "0.0.0.0", 0};
}
// The "alias case and spaces" row passes family 23 and still counts as tunnel DNS.
DNSServerSet DNS(std::string alias, std::vector<std::string> servers, std::int64_t family = 2) {
  return DNSServerSet{std::move(alias), family, std::move(servers)};
}

TEST(LeakVerdictTest, Table) {
  struct Case {
    std::string name;
    bool formal;
    WindowsNetworkSnapshot snapshot;
    bool ipv4, ipv6, dns, passed;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"all right",
       true,
       {{Route("0.0.0.0/0", "QuelmarisVPN"), Route("::/0", "QuelmarisVPN")},
        {DNS("QuelmarisVPN", {"1.1.1.1"})}},
       true,
       true,
       true,
       true,
       {}},
      {"ipv6 missing still passes",
       true,
       {{Route("0.0.0.0/0", "QuelmarisVPN")}, {DNS("QuelmarisVPN", {"10.0.0.1", "1.0.0.1"})}},
       true,
       false,
       true,
       true,
       {}},
      {"alias case and spaces",
       true,
       {{Route("0.0.0.0/0", "  quelmarisvpn \t")}, {DNS(" QUELMARISVPN", {"1.1.1.1"}, 23)}},
       true,
       false,
       true,
       true,
       {}},
      {"split halves do not count",
       true,
       {{Route("0.0.0.0/1", "QuelmarisVPN"), Route("128.0.0.0/1", "QuelmarisVPN")},
        {DNS("QuelmarisVPN", {"1.1.1.1"})}},
       false,
       false,
       true,
       false,
       {kIPv4Warning}},
      {"prefix compared byte for byte",
       true,
       {{Route(" 0.0.0.0/0", "QuelmarisVPN"), Route("::0/0", "QuelmarisVPN")},
        {DNS("QuelmarisVPN", {"1.1.1.1"})}},
       false,
       false,
       true,
       false,
       {kIPv4Warning}},
      {"other interfaces do not count",
       true,
       {{Route("0.0.0.0/0", "Wi-Fi"), Route("::/0", "Ethernet")}, {DNS("Wi-Fi", {"1.1.1.1"})}},
       false,
       false,
       false,
       false,
       {kIPv4Warning, kDNSWarning}},
      {"only the two exact DNS texts",
       true,
       {{Route("0.0.0.0/0", "QuelmarisVPN")},
        {DNS("QuelmarisVPN", {"1.1.1.2", " 1.1.1.1", "2606:4700:4700::1111"}, 23),
         DNS("QuelmarisVPN", {"8.8.8.8"})}},
       true,
       false,
       false,
       false,
       {kDNSWarning}},
      {"residual tunnel never passes",
       false,
       {{Route("0.0.0.0/0", "QuelmarisVPN")}, {DNS("QuelmarisVPN", {"1.1.1.1"})}},
       true,
       false,
       true,
       false,
       {kResidual}},
      {"residual tunnel warning first",
       false,
       {{}, {}},
       false,
       false,
       false,
       false,
       {kResidual, kIPv4Warning, kDNSWarning}},
      {"null server list",
       true,
       {{Route("0.0.0.0/0", "QuelmarisVPN")}, {DNSServerSet{"QuelmarisVPN", 2, std::nullopt}}},
       true,
       false,
       false,
       false,
       {kDNSWarning}},
  };
  // Every row is judged as connected. ProtectionActive mirrors the formal flag, Summary follows
  // Passed, and routes and DNS sets carry over one for one.
  for (const auto& c : cases) {
    LeakCheckReport r = evaluateLeakCheck(true, c.formal, c.snapshot);
    EXPECT_TRUE(r.Connected) << c.name;
    EXPECT_EQ(r.ProtectionActive, c.formal) << c.name;
    EXPECT_EQ(r.IPv4Protected, c.ipv4) << c.name;
    EXPECT_EQ(r.IPv6Protected, c.ipv6) << c.name;
    EXPECT_EQ(r.DNSProtected, c.dns) << c.name;
    EXPECT_EQ(r.Passed, c.passed) << c.name;
    EXPECT_EQ(r.Summary, c.passed ? kPassed : kFailed) << c.name;
    EXPECT_EQ(r.Warnings, c.warnings) << c.name;
    EXPECT_EQ(r.Routes.size(), c.snapshot.Routes.size()) << c.name;
    EXPECT_EQ(r.DNSServers.size(), c.snapshot.DNSServers.size()) << c.name;
  }
}

// When not connected, every flag is false, routes and dnsServers are left out of the JSON and
// warnings is an empty list, even though this snapshot would pass.
TEST(LeakVerdictTest, NotConnectedLooksAtNothing) {
  WindowsNetworkSnapshot snapshot{{Route("0.0.0.0/0", "QuelmarisVPN")},
                                  {DNS("QuelmarisVPN", {"1.1.1.1"})}};
  LeakCheckReport r = evaluateLeakCheck(false, true, snapshot);
  EXPECT_EQ(Compact(ToJson(r)),
            R"({"connected":false,"protectionActive":false,"ipv4Protected":false,)"
            R"("ipv6Protected":false,"dnsProtected":false,"passed":false,)"
            R"("summary":"VPN 未连接，未执行连接期间泄漏自检。","warnings":[]})");
}

// NextHop is written as given, with <, > and & escaped, and the negative metric is kept. A null
// server list stays null and an empty one stays []. The Wi-Fi and Eth sets do not affect the DNS
// verdict.
TEST(LeakReportJsonTest, RoutesAndDnsWrittenBackUnchanged) {
  LeakCheckReport r =
      evaluateLeakCheck(true, true,
                        {{NetworkRoute{"0.0.0.0/0", "QuelmarisVPN", "<hop>&", -3}},
                         {DNS("QuelmarisVPN", {"1.1.1.1"}), DNSServerSet{"Wi-Fi", 23, std::nullopt},
                          DNS("Eth", {})}});
  EXPECT_EQ(Compact(ToJson(r)),
            R"({"connected":true,"protectionActive":true,"ipv4Protected":true,)"
            R"("ipv6Protected":false,"dnsProtected":true,"passed":true,)"
            R"("summary":"连接级断网保护、IPv4、IPv6 和 DNS 路由检查通过。",)"
            R"("routes":[{"DestinationPrefix":"0.0.0.0/0","InterfaceAlias":"QuelmarisVPN",)"
            R"("NextHop":"\u003chop\u003e\u0026","RouteMetric":-3}],)"
            R"("dnsServers":[{"InterfaceAlias":"QuelmarisVPN","AddressFamily":2,)"
            R"("ServerAddresses":["1.1.1.1"]},{"InterfaceAlias":"Wi-Fi","AddressFamily":23,)"
            R"("ServerAddresses":null},{"InterfaceAlias":"Eth","AddressFamily":2,)"
            R"("ServerAddresses":[]}],"warnings":[]})");
}

}  // namespace
}  // namespace quelmaris::cli

// leak-check as a process: the PowerShell snapshot from the fake tool, the exact report bytes,
// and every failure text.
#include <gtest/gtest.h>

#include "cli/leak_check_snapshot.h"
#include "e2e/read_only_fixture.h"
#include "support/hex_text.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;

// Runs leak-check as a process in a fake world whose powershell.exe returns a network snapshot
// taken from the scenario, and checks the report byte for byte. PowerShell is not called when the
// tunnel service is not running. Otherwise routes and DNS servers are read and judged by whether
// they point at the QuelmarisVPN interface, and protectionActive follows from a stored formal
// connection. The report lists connection and protection flags, a verdict, a summary and warnings.
// A failure of the tool or of its JSON becomes one fatal line.
class LeakCheckCommand : public ReadOnlyCommandTest {
 protected:
  // Scenario() changes the settings in memory only; WriteScenario must follow so the fake tool
  // sees them when the program runs it.
  void Snapshot(const nlohmann::json& snapshot) {
    world_.Scenario()["networkSnapshot"] = snapshot;
    world_.WriteScenario();
  }
  void FormalConnection() const {
    // Only region and device id are set, and that is enough to count as a formal connection, which
    // turns protectionActive on and prevents the leftover-tunnel warning.
    cli::ConnectionState state;
    state.RegionID = "hk";
    state.DeviceID = "dev-1";
    SaveConnection(state);
  }
  static nlohmann::json GoodSnapshot() {
    // One default route through the tunnel with metric 0 and one through Wi-Fi with metric 35,
    // plus the tunnel's DNS servers.
    return nlohmann::json::parse(
        R"({"routes":[{"DestinationPrefix":"0.0.0.0/0","InterfaceAlias":"QuelmarisVPN",)"
        R"("NextHop":"0.0.0.0","RouteMetric":0},{"DestinationPrefix":"0.0.0.0/0",)"
        R"("InterfaceAlias":"Wi-Fi","NextHop":"192.168.1.1","RouteMetric":35}],)"
        R"("dns":[{"InterfaceAlias":"QuelmarisVPN","AddressFamily":2,)"
        R"("ServerAddresses":["1.1.1.1","1.0.0.1"]}]})");
  }
};

// The routes and dnsServers part shared by the reports below: members keep the snapshot's order,
// the dns key is written as dnsServers, and each level indents by two spaces.
const std::string kGoodReportTail =
    "  \"routes\": [\n"
    "    {\n"
    "      \"DestinationPrefix\": \"0.0.0.0/0\",\n"
    "      \"InterfaceAlias\": \"QuelmarisVPN\",\n"
    "      \"NextHop\": \"0.0.0.0\",\n"
    "      \"RouteMetric\": 0\n"
    "    },\n"
    "    {\n"
    "      \"DestinationPrefix\": \"0.0.0.0/0\",\n"
    "      \"InterfaceAlias\": \"Wi-Fi\",\n"
    "      \"NextHop\": \"192.168.1.1\",\n"
    "      \"RouteMetric\": 35\n"
    "    }\n"
    "  ],\n"
    "  \"dnsServers\": [\n"
    "    {\n"
    "      \"InterfaceAlias\": \"QuelmarisVPN\",\n"
    "      \"AddressFamily\": 2,\n"
    "      \"ServerAddresses\": [\n"
    "        \"1.1.1.1\",\n"
    "        \"1.0.0.1\"\n"
    "      ]\n"
    "    }\n"
    "  ],\n";

// A stored connection alone is not enough: with the service not running the report says not
// connected and no snapshot is taken.
TEST_F(LeakCheckCommand, NotConnected) {
  FormalConnection();
  auto r = Run({"leak-check"});
  EXPECT_EQ(r.out,
            "{\n"
            "  \"connected\": false,\n"
            "  \"protectionActive\": false,\n"
            "  \"ipv4Protected\": false,\n"
            "  \"ipv6Protected\": false,\n"
            "  \"dnsProtected\": false,\n"
            "  \"passed\": false,\n"
            "  \"summary\": \"VPN 未连接，未执行连接期间泄漏自检。\",\n"
            "  \"warnings\": []\n"
            "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(world_.CallsOf("powershell.exe").empty());
}

TEST_F(LeakCheckCommand, PassesWithFormalConnection) {
  FormalConnection();
  TunnelRunning();
  Snapshot(GoodSnapshot());
  const auto before = StoreFiles();
  // The extra word is ignored, and the store files compared afterwards show the check writes
  // nothing.
  auto r = Run({"leak-check", "ignored"});
  EXPECT_EQ(r.out,
            "{\n"
            "  \"connected\": true,\n"
            "  \"protectionActive\": true,\n"
            "  \"ipv4Protected\": true,\n"
            "  \"ipv6Protected\": false,\n"
            "  \"dnsProtected\": true,\n"
            "  \"passed\": true,\n"
            "  \"summary\": \"连接级断网保护、IPv4、IPv6 和 DNS 路由检查通过。\",\n" +
                kGoodReportTail +
                "  \"warnings\": []\n"
                "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(StoreFiles(), before);

  // One PowerShell call, with profile loading and prompts turned off and the whole script as a
  // single -Command argument.
  const auto calls = world_.CallsOf("powershell.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                     std::string(cli::kNetworkSnapshotScript)}));
}

TEST_F(LeakCheckCommand, LeftoverTunnelWarnsFirstAndNeverPasses) {
  // Routes and DNS check out, yet without a stored connection protectionActive is false and the
  // warning keeps passed false.
  TunnelRunning();
  Snapshot(GoodSnapshot());
  auto r = Run({"leak-check"});
  EXPECT_EQ(r.out,
            "{\n"
            "  \"connected\": true,\n"
            "  \"protectionActive\": false,\n"
            "  \"ipv4Protected\": true,\n"
            "  \"ipv6Protected\": false,\n"
            "  \"dnsProtected\": true,\n"
            "  \"passed\": false,\n"
            "  \"summary\": \"泄漏自检发现需要处理的项目。\",\n" +
                kGoodReportTail +
                "  \"warnings\": [\n"
                "    \"检测到 WireGuard 服务正在运行，但没有正式连接状态；请断开残留隧道。\"\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(LeakCheckCommand, EmptySnapshotGivesBothWarningsInOrder) {
  FormalConnection();
  TunnelRunning();
  auto r = Run({"leak-check"});  // the fake's default: no routes, no DNS
  // Warnings come in a fixed order, IPv4 route then DNS; the missing IPv6 route gives no warning
  // of its own.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"connected\": true,\n"
            "  \"protectionActive\": true,\n"
            "  \"ipv4Protected\": false,\n"
            "  \"ipv6Protected\": false,\n"
            "  \"dnsProtected\": false,\n"
            "  \"passed\": false,\n"
            "  \"summary\": \"泄漏自检发现需要处理的项目。\",\n"
            "  \"warnings\": [\n"
            "    \"IPv4 默认路由没有指向 QuelmarisVPN。\",\n"
            "    \"QuelmarisVPN 接口没有使用指定的隧道 DNS。\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(LeakCheckCommand, KeysInOtherCaseAndAliasVariants) {
  FormalConnection();
  TunnelRunning();
  // Member names match regardless of case, the alias with spaces and other case still counts as
  // the tunnel, and the ::/0 route sets ipv6Protected.
  Snapshot(nlohmann::json::parse(
      R"({"Routes":[{"destinationprefix":"::/0","interfacealias":" quelmarisvpn ",)"
      R"("NEXTHOP":"::","routeMetric":1},{"DestinationPrefix":"0.0.0.0/0",)"
      R"("InterfaceAlias":"QUELMARISVPN","NextHop":"0.0.0.0","RouteMetric":1}],)"
      R"("DNS":[{"interfaceAlias":"QuelmarisVPN","addressFamily":23,)"
      R"("serverAddresses":["2606:4700:4700::1111","1.0.0.1"]}]})"));
  auto r = Run({"leak-check"});
  EXPECT_NE(r.out.find("\"ipv4Protected\": true,\n  \"ipv6Protected\": true,\n  "
                       "\"dnsProtected\": true,\n  \"passed\": true,"),
            std::string::npos)
      << r.out;
  // Written back with the report's own member names.
  EXPECT_NE(r.out.find("\"InterfaceAlias\": \" quelmarisvpn \""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"dnsServers\": ["), std::string::npos) << r.out;
}

TEST_F(LeakCheckCommand, SnapshotFailures) {
  FormalConnection();
  TunnelRunning();
  // Any call whose script contains Get-DnsClientServerAddress fails with status 1; the fatal text
  // joins the context prefix, the exit status and the tool's message without its surrounding
  // spaces and CR LF.
  world_.AnswerContaining("powershell.exe", "Get-DnsClientServerAddress",
                          {FakeResponse::Failure(1, "  Get-NetRoute: access denied\r\n", "")});
  ExpectFatal(Run({"leak-check"}),
              "读取 Windows 路由和 DNS 状态: exit status 1: Get-NetRoute: access denied");
}

TEST_F(LeakCheckCommand, OutputThatIsNotPureJson) {
  FormalConnection();
  TunnelRunning();
  // Text before the JSON is not skipped: the parse fails and the error stays on one line with the
  // decoder's message after the prefix.
  Snapshot("WARNING: module loaded\r\n{\"routes\":[],\"dns\":[]}\r\n");
  auto r = Run({"leak-check"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("错误： 解析 Windows 路由和 DNS 状态: invalid JSON: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // Empty output and a string where RouteMetric needs an integer each give their own decoder
  // message after the same prefix.
  Snapshot("");
  ExpectFatal(Run({"leak-check"}), "解析 Windows 路由和 DNS 状态: unexpected end of JSON input");

  Snapshot(R"({"routes":[{"RouteMetric":"low"}]})");
  ExpectFatal(Run({"leak-check"}),
              "解析 Windows 路由和 DNS 状态: json: cannot unmarshal string into field "
              "\"RouteMetric\" of type int64");
}

// PowerShell writes a pipe in the console's code page: a Chinese adapter name arrives in GBK.
TEST_F(LeakCheckCommand, AdapterNameInAnotherCodePageStillGivesAReport) {
  FormalConnection();
  TunnelRunning();
  const std::string gbkEthernet = "d2d4ccabcdf8";  // "以太网"
  // The scenario carries the output as hex so it can hold bytes that are not valid UTF-8, ending
  // with CR LF as the console writes.
  world_.Scenario()["networkSnapshotHex"] =
      testsupport::HexText(
          R"({"routes":[{"DestinationPrefix":"0.0.0.0/0","InterfaceAlias":"QuelmarisVPN",)"
          R"("NextHop":"0.0.0.0","RouteMetric":0},{"DestinationPrefix":"0.0.0.0/0",)"
          R"("InterfaceAlias":")") +
      gbkEthernet +
      testsupport::HexText(
          R"(","NextHop":"192.168.1.1","RouteMetric":25}],"dns":[{"InterfaceAlias":")") +
      gbkEthernet +
      testsupport::HexText(R"(","AddressFamily":2,"ServerAddresses":["192.168.1.1"]}]})") + "0d0a";
  world_.WriteScenario();
  auto r = Run({"leak-check"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  // Each foreign byte is one U+FFFD; CC AB happens to be UTF-8 (U+032B) and stays.
  const std::string alias = "\"InterfaceAlias\": \"\uFFFD\uFFFD\u032B\uFFFD\uFFFD\"";
  // The alias appears in both the routes and dnsServers sections, and the replacement must happen
  // in both.
  std::size_t seen = 0;
  for (auto at = r.out.find(alias); at != std::string::npos; at = r.out.find(alias, at + 1)) ++seen;
  EXPECT_EQ(seen, 2u) << r.out;
  // The adapter's own DNS server is outside the tunnel.
  EXPECT_NE(r.out.find("\"dnsProtected\": false"), std::string::npos) << r.out;
}

TEST_F(LeakCheckCommand, MissingPowerShell) {
  FormalConnection();
  TunnelRunning();
  // With the fake tool removed and PATH limited to the fake bin folder, the program cannot find
  // powershell.exe and stops with the lookup error.
  std::filesystem::remove(world_.BinDir() + "/powershell.exe");
  auto env = Env();
  env.Set("PATH", world_.BinDir());
  ExpectFatal(Run({"leak-check"}, env),
              "读取 Windows 路由和 DNS 状态: exec: \"powershell.exe\": executable file not found "
              "in $PATH: ");
}

TEST_F(LeakCheckCommand, MissingWireGuard) {
  // A fresh world with only the system tools has no WireGuard installed, and the program stops
  // with its message before calling PowerShell.
  testsupport::FakeWorld bare;
  bare.InstallSystemTools();
  auto env = Env();
  bare.ApplyTo(env);
  ExpectFatal(Run({"leak-check"}, env), "未找到官方 WireGuard for Windows");
  EXPECT_TRUE(bare.CallsOf("powershell.exe").empty());
}

}  // namespace
}  // namespace quelmaris::e2e

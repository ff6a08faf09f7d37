/*
 * Tests the PowerShell command that snapshots the default routes and DNS servers, and the parser
 * for its JSON output. The command text is pinned exactly. The parser is checked for key-case
 * tolerance, for null and missing lists, and for the full error text of each kind of mistyped
 * member, which all share one context prefix.
 */
#include "cli/leak_check_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmaris::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SnapshotScriptTest, IsTheExactCommand) {
  // The modules imported by full path under $PSHOME first, each cmdlet named with its module.
  const std::string expected =
      "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),($PSHOME+'\\Modules\\"
      "DnsClient\\DnsClient.psd1'),($PSHOME+'\\Modules\\Microsoft.PowerShell.Utility\\"
      "Microsoft.PowerShell.Utility.psd1') -ErrorAction Stop; $routes=@(NetTCPIP\\Get-NetRoute "
      "-DestinationPrefix '0.0.0.0/0','::/0' -ErrorAction SilentlyContinue | "
      "Microsoft.PowerShell.Utility\\Sort-Object RouteMetric | Microsoft.PowerShell.Utility\\"
      "Select-Object DestinationPrefix,InterfaceAlias,NextHop,RouteMetric); "
      "$dns=@(DnsClient\\Get-DnsClientServerAddress -ErrorAction SilentlyContinue | "
      "Where-Object {$_.ServerAddresses.Count -gt 0} | Microsoft.PowerShell.Utility\\"
      "Select-Object InterfaceAlias,AddressFamily,ServerAddresses); "
      "[pscustomobject]@{routes=$routes;dns=$dns}|Microsoft.PowerShell.Utility\\ConvertTo-Json "
      "-Depth 5 -Compress";
  // Any edit to the command, even to whitespace, fails here.
  EXPECT_EQ(kNetworkSnapshotScript, expected);
  // Checks the same text again as a number, so a change must update both the text and the length.
  EXPECT_EQ(kNetworkSnapshotScript.size(), 787u);
}

TEST(SnapshotParseTest, TypicalPowerShellOutput) {
  // This is the output as the shell prints it, ending in CR LF, which the parser must accept as
  // trailing whitespace.
  auto snapshot = parseWindowsNetworkSnapshot(
      R"({"routes":[{"DestinationPrefix":"0.0.0.0/0","InterfaceAlias":"QuelmarisVPN",)"
      R"("NextHop":"0.0.0.0","RouteMetric":0},{"DestinationPrefix":"::/0","InterfaceAlias":)"
      R"("Wi-Fi","NextHop":"fe80::1","RouteMetric":256}],"dns":[{"InterfaceAlias":"QuelmarisVPN",)"
      R"("AddressFamily":2,"ServerAddresses":["1.1.1.1","1.0.0.1"]}]})"
      "\r\n");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  ASSERT_EQ(snapshot->Routes.size(), 2u);
  EXPECT_EQ(snapshot->Routes[0].DestinationPrefix, "0.0.0.0/0");
  EXPECT_EQ(snapshot->Routes[0].InterfaceAlias, "QuelmarisVPN");
  EXPECT_EQ(snapshot->Routes[1].NextHop, "fe80::1");
  EXPECT_EQ(snapshot->Routes[1].RouteMetric, 256);
  ASSERT_EQ(snapshot->DNSServers.size(), 1u);
  EXPECT_EQ(snapshot->DNSServers[0].AddressFamily, 2);
  // ServerAddresses is optional, so a JSON null stays distinct from an empty list.
  ASSERT_TRUE(snapshot->DNSServers[0].ServerAddresses.has_value());
  EXPECT_THAT(*snapshot->DNSServers[0].ServerAddresses, ElementsAre("1.1.1.1", "1.0.0.1"));
}

TEST(SnapshotParseTest, KeysInAnyCaseAndUnknownKeysIgnored) {
  // Member names match in any case, and members the snapshot has no field for, such as ifIndex and
  // extra, are skipped.
  auto snapshot = parseWindowsNetworkSnapshot(
      R"({"ROUTES":[{"destinationprefix":"::/0","INTERFACEALIAS":"x","nexthop":"y",)"
      R"("routemetric":5,"ifIndex":12}],"Dns":[{"interfacealias":"z","addressFAMILY":23,)"
      R"("serveraddresses":["2606:4700:4700::1111"]}],"extra":{"a":[1,2]}})");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Text();
  ASSERT_EQ(snapshot->Routes.size(), 1u);
  EXPECT_EQ(snapshot->Routes[0].DestinationPrefix, "::/0");
  EXPECT_EQ(snapshot->Routes[0].InterfaceAlias, "x");
  EXPECT_EQ(snapshot->Routes[0].NextHop, "y");
  EXPECT_EQ(snapshot->Routes[0].RouteMetric, 5);
  ASSERT_EQ(snapshot->DNSServers.size(), 1u);
  EXPECT_EQ(snapshot->DNSServers[0].InterfaceAlias, "z");
  EXPECT_EQ(snapshot->DNSServers[0].AddressFamily, 23);
}

TEST(SnapshotParseTest, EmptyAndNullLists) {
  // An empty list, a null list, a missing list and a top-level null all give an empty snapshot,
  // not an error.
  for (const char* text :
       {R"({"routes":[],"dns":[]})", R"({"routes":null,"dns":null})", "{}", "null"}) {
    auto snapshot = parseWindowsNetworkSnapshot(text);
    ASSERT_TRUE(snapshot.has_value()) << text;
    EXPECT_THAT(snapshot->Routes, IsEmpty());
    EXPECT_THAT(snapshot->DNSServers, IsEmpty());
  }
  auto nullAddresses =
      parseWindowsNetworkSnapshot(R"({"dns":[{"InterfaceAlias":"a","ServerAddresses":null}]})");
  ASSERT_TRUE(nullAddresses.has_value());
  EXPECT_FALSE(nullAddresses->DNSServers[0].ServerAddresses.has_value());
}

TEST(SnapshotParseTest, FailuresAreWrapped) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string prefix = "解析 Windows 路由和 DNS 状态: ";
  // Empty, blank or cut-off text reports end of input. A type mismatch names the member, or the
  // list whose element was wrong, and the expected type. A fractional RouteMetric is reported with
  // its value.
  const std::vector<Case> cases = {
      {"", prefix + "unexpected end of JSON input"},
      {"   \r\n", prefix + "unexpected end of JSON input"},
      {R"({"routes":[)", prefix + "unexpected end of JSON input"},
      {R"({"routes":"0.0.0.0/0"})",
       prefix + R"(json: cannot unmarshal string into field "routes" of type array)"},
      {R"({"routes":[{"RouteMetric":"5"}]})",
       prefix + R"(json: cannot unmarshal string into field "RouteMetric" of type int64)"},
      {R"({"routes":[{"RouteMetric":1.5}]})",
       prefix + R"(json: cannot unmarshal number 1.5 into field "RouteMetric" of type int64)"},
      {R"({"routes":[5]})",
       prefix + R"(json: cannot unmarshal number into an element of "routes" of type object)"},
      {R"({"dns":[{"ServerAddresses":"1.1.1.1"}]})",
       prefix + R"(json: cannot unmarshal string into field "ServerAddresses" of type array)"},
      {R"({"dns":[{"ServerAddresses":[1]}]})",
       prefix +
           R"(json: cannot unmarshal number into an element of "ServerAddresses" of type string)"},
      {R"({"dns":[{"AddressFamily":"IPv4"}]})",
       prefix + R"(json: cannot unmarshal string into field "AddressFamily" of type int64)"},
      {"[]", prefix + "json: cannot unmarshal array into the snapshot object"},
  };
  // The whole message is compared, so any change to its wording or to the prefix fails here.
  for (const auto& c : cases) {
    auto snapshot = parseWindowsNetworkSnapshot(c.text);
    ASSERT_FALSE(snapshot.has_value()) << c.text;
    EXPECT_EQ(snapshot.error().Text(), c.error) << c.text;
  }
  // Anything printed besides the JSON, before or after it.
  for (const char* text :
       {"WARNING: slow\r\n{\"routes\":[],\"dns\":[]}",
        "{\"routes\":[],\"dns\":[]}\r\nWARNING: slow\r\n", "{\"routes\":[]}{\"dns\":[]}"}) {
    // Text on either side of the JSON, or two documents back to back, is refused as invalid JSON;
    // only the start of that message is fixed.
    auto snapshot = parseWindowsNetworkSnapshot(text);
    ASSERT_FALSE(snapshot.has_value()) << text;
    EXPECT_TRUE(snapshot.error().Text().starts_with(prefix + "invalid JSON: "))
        << snapshot.error().Text();
  }
}

}  // namespace
}  // namespace quelmaris::cli

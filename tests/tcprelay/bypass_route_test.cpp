/*
 * Drives EnsureBypassRoute, ensurePhysicalHostRoute, RemoveBypassRoute and resolveIPv4 against a
 * FakeWorld that stands fake system tools, including powershell.exe, in a bin directory, records
 * every call and keeps route state. The tests compare the exact PowerShell command lines, check
 * which address forms are accepted before any process starts, and check when a route counts as
 * created and so may be removed. They also check how failures are wrapped. Route state can be
 * preset with SetState or a scenario, and answers can be scripted per call with AnswerContaining.
 */
#include "tcprelay/bypass_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/fake_tools.h"

namespace quelmaris::tcprelay {
namespace {

using testsupport::FakeResponse;
using testsupport::FakeWorld;

// The scripts as PowerShell must receive them, with "%s" standing for the address: the modules
// imported by full path under $PSHOME first, each cmdlet named with its module.
constexpr std::string_view kEnsureScript =
    "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),($PSHOME+'\\Modules\\"
    "Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1') -ErrorAction Stop; "
    "$existing=NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '%s/32' -ErrorAction "
    "SilentlyContinue; if($existing){Microsoft.PowerShell.Utility\\Write-Output 'existing';exit "
    "0}; $default=NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | "
    "Where-Object {$_.NextHop -ne '0.0.0.0'} | Microsoft.PowerShell.Utility\\Sort-Object "
    "RouteMetric,InterfaceMetric | Microsoft.PowerShell.Utility\\Select-Object -First 1; if(-not "
    "$default){throw 'no physical default route'}; NetTCPIP\\New-NetRoute -AddressFamily IPv4 "
    "-DestinationPrefix '%s/32' -InterfaceIndex $default.InterfaceIndex -NextHop "
    "$default.NextHop -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null; "
    "Microsoft.PowerShell.Utility\\Write-Output 'created'";
// Removes only host routes that go through the best physical default route's next hop and
// interface. It prints 'kept' when any other host route for the address is left.
constexpr std::string_view kRemoveScript =
    "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),($PSHOME+'\\Modules\\"
    "Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1') -ErrorAction Stop; "
    "$default=NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | "
    "Where-Object {$_.NextHop -ne '0.0.0.0'} | Microsoft.PowerShell.Utility\\Sort-Object "
    "RouteMetric,InterfaceMetric | Microsoft.PowerShell.Utility\\Select-Object -First 1; "
    "$routes=@(NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '%s/32' "
    "-ErrorAction SilentlyContinue); $ours=@($routes | Where-Object {$default -and $_.NextHop -eq "
    "$default.NextHop -and $_.InterfaceIndex -eq $default.InterfaceIndex}); $ours | "
    "NetTCPIP\\Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; "
    "if($routes.Count -gt $ours.Count){Microsoft.PowerShell.Utility\\Write-Output 'kept'}";

// Replaces every "%s". The search resumes after the inserted address, so text inside the address
// is never scanned again.
std::string withAddress(std::string_view script, const std::string& address) {
  std::string out(script);
  for (auto at = out.find("%s"); at != std::string::npos; at = out.find("%s", at)) {
    out.replace(at, 2, address);
    at += address.size();
  }
  return out;
}

std::vector<std::string> powerShellArgs(std::string_view script, const std::string& address) {
  // The exact argument list a call must carry: no profile, non-interactive, then the script as one
  // argument.
  return {"-NoProfile", "-NonInteractive", "-Command", withAddress(script, address)};
}

class BypassRouteTest : public ::testing::Test {
 protected:
  // Puts the fake tools into the world's bin directory; every fixture test relies on them.
  BypassRouteTest() { world_.InstallSystemTools(); }

  std::vector<testsupport::FakeCall> PowerShellCalls() const {
    return world_.CallsOf("powershell.exe");
  }

  FakeWorld world_;
  // Declared after world_, so it is built from the world already constructed.
  testsupport::ScopedEnvironment env_ = world_.ApplyToProcess();
};

TEST_F(BypassRouteTest, EnsureAddsTheRouteWithTheExactScript) {
  // The surrounding spaces show that the address text is trimmed before use.
  auto route = EnsureBypassRoute(Context::Background(), " 198.51.100.20 ");
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_EQ(route->Address, "198.51.100.20");
  EXPECT_TRUE(route->Created);

  auto calls = PowerShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, world_.BinDir() + "/powershell.exe");
  EXPECT_EQ(calls[0].args, powerShellArgs(kEnsureScript, "198.51.100.20"));
  // The script goes on the command line; nothing is written to standard input.
  EXPECT_EQ(calls[0].input, "");
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
}

TEST_F(BypassRouteTest, AnExistingRouteIsNotOwned) {
  // Presets a host route for the address so the ensure script prints 'existing'.
  world_.SetState({{"routes", {"198.51.100.20/32"}}});
  auto route = EnsureBypassRoute(Context::Background(), "198.51.100.20");
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_FALSE(route->Created);

  // The relay's cleanup of a route it did not add leaves it in place.
  auto owned = ensurePhysicalHostRoute(IPv4Address{198, 51, 100, 20});
  ASSERT_TRUE(owned) << owned.error().Text();
  EXPECT_FALSE(owned->created);
  owned->cleanup();
  // The two calls are the two ensures; cleaning up a route that was not created starts no
  // PowerShell.
  EXPECT_EQ(PowerShellCalls().size(), 2u);
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
}

TEST_F(BypassRouteTest, CleanupRemovesOnlyTheRouteThisCallCreated) {
  auto route = ensurePhysicalHostRoute(IPv4Address{203, 0, 113, 7});
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_TRUE(route->created);
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"203.0.113.7/32"});

  // Created by this call, so cleanup runs the remove script for the same address.
  route->cleanup();
  auto calls = PowerShellCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, powerShellArgs(kRemoveScript, "203.0.113.7"));
  EXPECT_TRUE(world_.Routes().empty());
}

TEST_F(BypassRouteTest, CreatedIsReadFromTheOutput) {
  // Each scripted answer serves one call in turn. Created is true only when a line of output reads
  // 'created', even after a warning line; empty output counts as not created.
  world_.AnswerContaining(
      "powershell.exe", "New-NetRoute",
      {FakeResponse::Output("existing\r\n"), FakeResponse::Output("WARNING: slow\r\ncreated\r\n"),
       FakeResponse::Output("")});
  for (bool expected : {false, true, false}) {
    auto route = ensurePhysicalHostRoute(IPv4Address{192, 0, 2, 1});
    ASSERT_TRUE(route) << route.error().Text();
    EXPECT_EQ(route->created, expected);
  }
}

TEST_F(BypassRouteTest, MappedAddressIsRoutedAsIPv4) {
  const std::vector<std::uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  auto route = ensurePhysicalHostRoute(mapped);
  ASSERT_TRUE(route) << route.error().Text();
  auto calls = PowerShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, powerShellArgs(kEnsureScript, "10.1.2.3"));
}

TEST_F(BypassRouteTest, EnsureRefusesAddressesThatAreNotIPv4) {
  // Wrong sizes, a plain IPv6 address and the IPv4-compatible form are all refused with the same
  // fixed text.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {1, 2, 3},
      {1, 2, 3, 4, 5},
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3},  // IPv4-compatible, not mapped
  };
  for (const auto& ip : cases) {
    auto route = ensurePhysicalHostRoute(ip);
    ASSERT_FALSE(route) << "size " << ip.size();
    EXPECT_EQ(route.error().Text(), "TCP/TLS 绕行路由地址无效");
  }
  // Refusal happens before any process starts.
  EXPECT_TRUE(PowerShellCalls().empty());
}

TEST_F(BypassRouteTest, NoPhysicalDefaultRouteFailsWithTheScriptMessage) {
  // Makes the fake ensure script find no physical default route, so it throws.
  world_.Scenario()["physicalDefaultRoute"] = false;
  world_.WriteScenario();
  auto route = EnsureBypassRoute(Context::Background(), "198.51.100.20");
  ASSERT_FALSE(route);
  // The thrown text follows the fixed prefix and the exit status.
  EXPECT_EQ(route.error().Text(),
            "配置 TCP/TLS 物理网络绕行路由: exit status 1: no physical default route");
  EXPECT_TRUE(world_.Routes().empty());
}

TEST_F(BypassRouteTest, FailedRunCarriesCombinedOutputTrimmed) {
  world_.AnswerContaining("powershell.exe", "New-NetRoute",
                          {FakeResponse::Failure(3, "  partial\r\n", "Access denied\r\n")});
  auto route = ensurePhysicalHostRoute(IPv4Address{192, 0, 2, 1});
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Text(),
            "配置 TCP/TLS 物理网络绕行路由: exit status 3: partial\r\nAccess denied");
}

TEST_F(BypassRouteTest, RemoveSendsTheExactScript) {
  for (const char* text :
       {" ::ffff:198.51.100.20 ", "203.0.113.9", "0:0:0:0:0:FFFF:c633:6414", "::ffff:0.0.0.0"}) {
    auto removed = RemoveBypassRoute(text);
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_EQ(*removed, BypassRemoval::Removed) << text;
  }
  auto calls = PowerShellCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, powerShellArgs(kRemoveScript, "198.51.100.20"));
  EXPECT_EQ(calls[1].args, powerShellArgs(kRemoveScript, "203.0.113.9"));
  EXPECT_EQ(calls[2].args, powerShellArgs(kRemoveScript, "198.51.100.20"));
  EXPECT_EQ(calls[3].args, powerShellArgs(kRemoveScript, "0.0.0.0"));
}

TEST_F(BypassRouteTest, RemoveRefusesTextThatIsNotAnIPv4Address) {
  // Refused: blank text, IPv6 that is not mapped, names, leading zeros, out-of-range octets,
  // prefixes, ports, zone suffixes, trailing text and text carrying quotes. None of them reaches
  // PowerShell.
  for (const char* text : {"",
                           "   ",
                           "2001:db8::1",
                           "::1",
                           "example.com",
                           "localhost",
                           "1.2.3",
                           "1.2.3.4.5",
                           "01.2.3.4",
                           "256.1.1.1",
                           "1.2.3.4/32",
                           "1.2.3.4:80",
                           "1.2.3.4'; Remove-NetRoute -Confirm:$false; '",
                           "fe80::1%eth0",
                           "::ffff:1.2.3.4%eth0",
                           "::ffff:1.2.3",
                           "::ffff::1.2.3.4",
                           "1:2:3:4:5:6:7:8:9",
                           "::ffff:1.2.3.4:5",
                           ":::ffff:1.2.3.4",
                           "::ffff:01.2.3.4",
                           "::ffff:1.2.3.4 x"}) {
    auto removed = RemoveBypassRoute(text);
    ASSERT_FALSE(removed) << text;
    EXPECT_EQ(removed.error().Text(), "控制面绕行路由地址无效") << text;
  }
  EXPECT_TRUE(PowerShellCalls().empty());
}

TEST_F(BypassRouteTest, RemoveFailureCarriesTheOutput) {
  world_.AnswerContaining("powershell.exe", "Remove-NetRoute",
                          {FakeResponse::Failure(1, "", "  boom \r\n")});
  auto removed = RemoveBypassRoute("198.51.100.20");
  ASSERT_FALSE(removed);
  // "  boom \r\n" is trimmed to "boom".
  EXPECT_EQ(removed.error().Text(), "移除控制面物理网络绕行路由: exit status 1: boom");
}

// The address may come from a forged record: a host route for it that does not go through the
// best physical default route's next hop and interface was not made by our rule.
TEST_F(BypassRouteTest, RemoveLeavesAHostRouteThatIsNotOurs) {
  struct Case {
    const char* name;
    nlohmann::json via;
  };
  for (const auto& c :
       {Case{"other next hop", {{"nextHop", "10.9.9.9"}, {"interfaceIndex", 7}}},
        Case{"other interface", {{"nextHop", "192.0.2.1"}, {"interfaceIndex", 3}}}}) {
    SCOPED_TRACE(c.name);
    // routeVia sets the next hop and interface of the first host route. The second has none and is
    // removed below, so the fake world routes such an entry through the default.
    world_.SetState({{"routes", {"198.51.100.20/32", "203.0.113.9/32"}},
                     {"routeVia", {{"198.51.100.20/32", c.via}}}});
    auto removed = RemoveBypassRoute("198.51.100.20");
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_EQ(*removed, BypassRemoval::KeptNotOurs);
    EXPECT_EQ(world_.Routes(), (std::vector<std::string>{"198.51.100.20/32", "203.0.113.9/32"}));
  }
  // Ours goes.
  auto removed = RemoveBypassRoute("203.0.113.9");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, BypassRemoval::Removed);
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
}

TEST(BypassRouteWithoutPowerShell, MissingPowerShellFailsTheEnsure) {
  FakeWorld world;  // no system tools installed
  auto env = world.ApplyToProcess();
  testsupport::ScopedEnvironment path;
  path.Set("PATH", world.BinDir());
  auto route = EnsureBypassRoute(Context::Background(), "198.51.100.20");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Text(),
            "配置 TCP/TLS 物理网络绕行路由: exec: \"powershell.exe\": executable file not found "
            "in $PATH: ");
}

TEST_F(BypassRouteTest, EnsureWithoutIPv4StartsNoProcess) {
  // An IPv6 literal fails address resolution, before any route work.
  auto route = EnsureBypassRoute(Context::Background(), "2001:db8::1");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Text(), "TCP/TLS 备用通道没有可用的 IPv4 地址");
  EXPECT_TRUE(PowerShellCalls().empty());
}

// The ended context fails any lookup, so success shows that literals are parsed without one; the
// hex form a01:203 is 10.1.2.3.
TEST(ResolveIPv4, LiteralsNeedNoQuery) {
  // An ended context would fail any query, so these prove that none was made.
  auto ended = Context::Background().WithCancel();
  ended.Cancel();
  struct Case {
    const char* host;
    IPv4Address want;
  } cases[] = {
      {"198.51.100.20", {198, 51, 100, 20}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"::ffff:10.1.2.3", {10, 1, 2, 3}},
      {"::FFFF:a01:203", {10, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto ip = resolveIPv4(ended, c.host);
    ASSERT_TRUE(ip) << c.host << ": " << ip.error().Text();
    EXPECT_EQ(*ip, c.want) << c.host;
  }
}

TEST(ResolveIPv4, IPv6OnlyHasNoIPv4Address) {
  // Loopback, unspecified and other IPv6 addresses have no IPv4 form, and the lookup does not fall
  // back to a name query.
  for (const char* host : {"2001:db8::1", "::1", "::"}) {
    auto ip = resolveIPv4(Context::Background(), host);
    ASSERT_FALSE(ip) << host;
    EXPECT_EQ(ip.error().Text(), "TCP/TLS 备用通道没有可用的 IPv4 地址") << host;
  }
}

TEST(ResolveIPv4, NameIsLookedUp) {
  // Needs the host's resolver to map localhost to 127.0.0.1.
  auto ip = resolveIPv4(Context::Background(), "localhost");
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, (IPv4Address{127, 0, 0, 1}));
}

TEST(ResolveIPv4, FailedLookupIsWrapped) {
  // The .invalid top-level name is reserved and never resolves, so the lookup fails and its error
  // gets the fixed prefix.
  auto ip = resolveIPv4(Context::Background(), "no-such-host.invalid");
  ASSERT_FALSE(ip);
  EXPECT_TRUE(
      ip.error().Text().starts_with("解析 TCP/TLS 备用通道地址: lookup no-such-host.invalid: "))
      << ip.error().Text();
}

TEST(ResolveIPv4, EndedContextStopsTheLookup) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto ip = resolveIPv4(ctx, "localhost");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Text(), "解析 TCP/TLS 备用通道地址: lookup localhost: context canceled");
  EXPECT_TRUE(ip.error().Is(Condition::Canceled));

  // A one-nanosecond timeout has passed before the lookup runs, which gives DeadlineExceeded
  // rather than Canceled.
  auto expired = Context::Background().WithTimeout(std::chrono::nanoseconds(1));
  auto late = resolveIPv4(expired, "localhost");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(Condition::DeadlineExceeded));
}

}  // namespace
}  // namespace quelmaris::tcprelay

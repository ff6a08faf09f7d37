// PowerShell's route and DNS snapshot is outside input: parsing must never crash, and whatever
// parses must give the leak-check verdict its rules state, in a report that writes as the
// report's JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "cli/leak_check_snapshot.h"
#include "cli/leak_report.h"
#include "require.h"

namespace {

using namespace quelmaris;
using namespace quelmaris::cli;

// Trims spaces and ignores ASCII case, so " QuelmarisVPN " counts as the tunnel interface.
bool tunnel(std::string_view alias) { return ToLowerASCII(TrimSpace(alias)) == "quelmarisvpn"; }

// Compares in order and field by field, so the same routes in a different order do not match.
bool sameRoutes(const std::vector<NetworkRoute>& a, const std::vector<NetworkRoute>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].DestinationPrefix != b[i].DestinationPrefix ||
        a[i].InterfaceAlias != b[i].InterfaceAlias || a[i].NextHop != b[i].NextHop ||
        a[i].RouteMetric != b[i].RouteMetric) {
      return false;
    }
  }
  return true;
}

bool sameSets(const std::vector<DNSServerSet>& a, const std::vector<DNSServerSet>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].InterfaceAlias != b[i].InterfaceAlias || a[i].AddressFamily != b[i].AddressFamily ||
        a[i].ServerAddresses != b[i].ServerAddresses) {
      return false;
    }
  }
  return true;
}

// Parses into ordered_json so that member order survives and can be checked exactly: an idle
// report has the seven fixed keys and then "warnings", while "routes" and "dnsServers" appear only
// when non-empty.
void requireReportJSON(const LeakCheckReport& report) {
  auto text = EncodeJson(ToJson(report), JsonStyle::Indented);
  FUZZ_REQUIRE(text.has_value());
  const auto json = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  std::vector<std::string> expected{"connected",     "protectionActive", "ipv4Protected",
                                    "ipv6Protected", "dnsProtected",     "passed",
                                    "summary"};
  if (!report.Routes.empty()) expected.push_back("routes");
  if (!report.DNSServers.empty()) expected.push_back("dnsServers");
  expected.push_back("warnings");
  FUZZ_REQUIRE(keys == expected);
  // Never null, also when empty.
  FUZZ_REQUIRE(json.at("warnings").is_array());
  FUZZ_REQUIRE(json.at("warnings").size() == report.Warnings.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = parseWindowsNetworkSnapshot(text);
  // Any parse failure must carry the fixed prefix, so callers always see the same lead-in.
  if (!snapshot) {
    FUZZ_REQUIRE(snapshot.error().Text().starts_with("解析 Windows 路由和 DNS 状态: "));
    return 0;
  }

  bool ipv4 = false;
  bool ipv6 = false;
  bool dns = false;
  for (const auto& route : snapshot->Routes) {
    if (!tunnel(route.InterfaceAlias)) continue;
    ipv4 = ipv4 || route.DestinationPrefix == "0.0.0.0/0";
    ipv6 = ipv6 || route.DestinationPrefix == "::/0";
  }
  for (const auto& set : snapshot->DNSServers) {
    if (!tunnel(set.InterfaceAlias) || !set.ServerAddresses) continue;
    for (const auto& address : *set.ServerAddresses) {
      dns = dns || address == "1.1.1.1" || address == "1.0.0.1";
    }
  }

  // Not connected gives an all-false report with nothing copied from the snapshot, even with the
  // second argument true.
  const LeakCheckReport idle = evaluateLeakCheck(false, true, *snapshot);
  FUZZ_REQUIRE(!idle.Connected && !idle.ProtectionActive && !idle.IPv4Protected &&
               !idle.IPv6Protected && !idle.DNSProtected && !idle.Passed);
  FUZZ_REQUIRE(idle.Routes.empty() && idle.DNSServers.empty() && idle.Warnings.empty());
  requireReportJSON(idle);

  // The second argument decides ProtectionActive and whether the check can pass.
  for (bool formal : {false, true}) {
    const LeakCheckReport report = evaluateLeakCheck(true, formal, *snapshot);
    FUZZ_REQUIRE(report.Connected && report.ProtectionActive == formal);
    FUZZ_REQUIRE(report.IPv4Protected == ipv4);
    FUZZ_REQUIRE(report.IPv6Protected == ipv6);
    FUZZ_REQUIRE(report.DNSProtected == dns);
    // IPv6 is reported but plays no part in passing.
    FUZZ_REQUIRE(report.Passed == (formal && ipv4 && dns));
    // The snapshot goes into the report unchanged.
    FUZZ_REQUIRE(sameRoutes(report.Routes, snapshot->Routes));
    FUZZ_REQUIRE(sameSets(report.DNSServers, snapshot->DNSServers));
    // Warnings in the order the checks run.
    const std::size_t warnings = (formal ? 0 : 1) + (ipv4 ? 0 : 1) + (dns ? 0 : 1);
    FUZZ_REQUIRE(report.Warnings.size() == warnings);
    if (!formal) FUZZ_REQUIRE(report.Warnings.front().find("残留隧道") != std::string::npos);
    if (!ipv4) FUZZ_REQUIRE(report.Warnings[formal ? 0 : 1].starts_with("IPv4 "));
    if (!dns) FUZZ_REQUIRE(report.Warnings.back().find("DNS") != std::string::npos);
    // A connected report never reuses the idle summary text.
    FUZZ_REQUIRE(report.Summary != idle.Summary);
    requireReportJSON(report);
  }
  return 0;
}

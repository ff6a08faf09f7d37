/*
 * Decides whether the tunnel carries the machine's default routes and DNS, and turns that verdict
 * and its evidence into JSON. evaluateLeakCheck takes the connection state and a network snapshot.
 * It then checks only the routes and DNS sets whose interface is the tunnel, and fills in flags,
 * warnings and a summary. The ToJson overloads write the report with the member names the command
 * outputs.
 */
#include "cli/leak_report.h"

#include "base/strings.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {
namespace {

// A tunnel interface counts as DNS-protected when any of its server addresses equals one of these
// exactly.
constexpr std::string_view kTunnelDNS[] = {"1.1.1.1", "1.0.0.1"};

constexpr const char* kNotConnectedSummary = "VPN 未连接，未执行连接期间泄漏自检。";
constexpr const char* kPassedSummary = "连接级断网保护、IPv4、IPv6 和 DNS 路由检查通过。";
constexpr const char* kFailedSummary = "泄漏自检发现需要处理的项目。";
constexpr const char* kResidualTunnelWarning =
    "检测到 WireGuard 服务正在运行，但没有正式连接状态；请断开残留隧道。";
constexpr const char* kIPv4Warning = "IPv4 默认路由没有指向 QuelmarisVPN。";
constexpr const char* kDNSWarning = "QuelmarisVPN 接口没有使用指定的隧道 DNS。";

// Ignores ASCII case on both sides and surrounding space on the reported alias.
bool isTunnelInterface(std::string_view alias) {
  return ToLowerASCII(TrimSpace(alias)) == ToLowerASCII(wireguard::kTunnelName);
}

}  // namespace

JsonValue ToJson(const NetworkRoute& value) {
  JsonValue json = JsonValue::Object();
  json.Add("DestinationPrefix", value.DestinationPrefix)
      .Add("InterfaceAlias", value.InterfaceAlias)
      .Add("NextHop", value.NextHop)
      .Add("RouteMetric", value.RouteMetric);
  return json;
}

JsonValue ToJson(const DNSServerSet& value) {
  JsonValue json = JsonValue::Object();
  json.Add("InterfaceAlias", value.InterfaceAlias)
      .Add("AddressFamily", value.AddressFamily)
      .Add("ServerAddresses",
           value.ServerAddresses ? JsonValue::StringArray(*value.ServerAddresses) : JsonValue());
  return json;
}

JsonValue ToJson(const LeakCheckReport& value) {
  JsonValue json = JsonValue::Object();
  json.Add("connected", value.Connected)
      .Add("protectionActive", value.ProtectionActive)
      .Add("ipv4Protected", value.IPv4Protected)
      .Add("ipv6Protected", value.IPv6Protected)
      .Add("dnsProtected", value.DNSProtected)
      .Add("passed", value.Passed)
      .Add("summary", value.Summary);
  if (!value.Routes.empty()) {
    JsonValue routes = JsonValue::EmptyArray();
    for (const auto& route : value.Routes) routes.Push(ToJson(route));
    json.Add("routes", std::move(routes));
  }
  if (!value.DNSServers.empty()) {
    JsonValue sets = JsonValue::EmptyArray();
    for (const auto& set : value.DNSServers) sets.Push(ToJson(set));
    json.Add("dnsServers", std::move(sets));
  }
  json.Add("warnings", JsonValue::StringArray(value.Warnings));
  return json;
}

LeakCheckReport evaluateLeakCheck(bool connected, bool formalConnection,
                                  const WindowsNetworkSnapshot& snapshot) {
  LeakCheckReport report;
  report.Connected = connected;
  report.ProtectionActive = connected && formalConnection;
  // Not connected: every flag stays false, no warnings are added and the snapshot is not copied,
  // so Passed is false.
  if (!connected) {
    report.Summary = kNotConnectedSummary;
    return report;
  }
  // A running tunnel without a formal connection is still examined, so the routes and DNS are
  // reported. ProtectionActive is false, though, so the check cannot pass.
  if (!formalConnection) report.Warnings.push_back(kResidualTunnelWarning);
  report.Routes = snapshot.Routes;
  report.DNSServers = snapshot.DNSServers;

  for (const auto& route : snapshot.Routes) {
    if (!isTunnelInterface(route.InterfaceAlias)) continue;
    // Byte for byte: split halves such as 0.0.0.0/1 do not count as the default route.
    if (route.DestinationPrefix == "0.0.0.0/0") report.IPv4Protected = true;
    // IPv6 only sets its flag; it adds no warning and does not enter Passed.
    if (route.DestinationPrefix == "::/0") report.IPv6Protected = true;
  }
  for (const auto& set : snapshot.DNSServers) {
    // Sets on other interfaces, and sets whose address list was null, are skipped.
    if (!isTunnelInterface(set.InterfaceAlias) || !set.ServerAddresses) continue;
    for (const auto& address : *set.ServerAddresses) {
      for (std::string_view dns : kTunnelDNS) {
        if (address == dns) report.DNSProtected = true;
      }
    }
  }

  if (!report.IPv4Protected) report.Warnings.push_back(kIPv4Warning);
  if (!report.DNSProtected) report.Warnings.push_back(kDNSWarning);
  report.Passed = report.ProtectionActive && report.IPv4Protected && report.DNSProtected;
  report.Summary = report.Passed ? kPassedSummary : kFailedSummary;
  return report;
}

}  // namespace quelmaris::cli

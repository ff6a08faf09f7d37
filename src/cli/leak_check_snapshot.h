#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelmaris::cli {

// One default route as PowerShell's Get-NetRoute reports it.
struct NetworkRoute {
  std::string DestinationPrefix;  // "0.0.0.0/0" or "::/0"
  std::string InterfaceAlias;
  std::string NextHop;
  std::int64_t RouteMetric = 0;
};

// The DNS servers of one interface and address family.
struct DNSServerSet {
  std::string InterfaceAlias;
  std::int64_t AddressFamily = 0;  // 2 for IPv4, 23 for IPv6
  // nullopt when the snapshot had none or null: written back as null, like every value here
  // is written back as it arrived.
  std::optional<std::vector<std::string>> ServerAddresses;
};

struct WindowsNetworkSnapshot {
  std::vector<NetworkRoute> Routes;
  std::vector<DNSServerSet> DNSServers;
};

// The PowerShell command that prints the snapshot as one line of compact JSON. Its modules are
// imported by full path from the system's own module folder and each cmdlet is named with its
// module, so that nothing found through the user's module folders runs in their place.
inline constexpr std::string_view kNetworkSnapshotScript =
    "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),"
    "($PSHOME+'\\Modules\\DnsClient\\DnsClient.psd1'),"
    "($PSHOME+'\\Modules\\Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1') "
    "-ErrorAction Stop; "
    "$routes=@(NetTCPIP\\Get-NetRoute -DestinationPrefix '0.0.0.0/0','::/0' -ErrorAction "
    "SilentlyContinue | Microsoft.PowerShell.Utility\\Sort-Object RouteMetric | "
    "Microsoft.PowerShell.Utility\\Select-Object "
    "DestinationPrefix,InterfaceAlias,NextHop,RouteMetric); "
    "$dns=@(DnsClient\\Get-DnsClientServerAddress -ErrorAction SilentlyContinue | Where-Object "
    "{$_.ServerAddresses.Count -gt 0} | Microsoft.PowerShell.Utility\\Select-Object "
    "InterfaceAlias,AddressFamily,ServerAddresses); "
    "[pscustomobject]@{routes=$routes;dns=$dns}|"
    "Microsoft.PowerShell.Utility\\ConvertTo-Json -Depth 5 -Compress";

// Parses the whole output as one snapshot document: member names in any letter case, unknown
// members ignored, nothing else allowed around the JSON but white space.
Result<WindowsNetworkSnapshot> parseWindowsNetworkSnapshot(std::string_view output);

// Runs the script through powershell.exe. Errors: "读取 Windows 路由和 DNS 状态: %w: %s" for a
// failed run, "解析 Windows 路由和 DNS 状态: %w" for output that is not the snapshot.
Result<WindowsNetworkSnapshot> readWindowsNetworkSnapshot();

}  // namespace quelmaris::cli

#include "tcprelay/bypass_route.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net_text.h"
#include "base/strings.h"
#include "sys/system_tools.h"
#include "tcprelay/bypass_route_ip.h"

namespace quelmaris::tcprelay {
namespace {

// The modules are imported by full path from the system's own module folder before any of
// their cmdlets runs, and each cmdlet is named with its module: a module of the same name or a
// function of the same command name found through the user's module folders never runs in
// their place.
constexpr std::string_view kImportModules =
    "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),"
    "($PSHOME+'\\Modules\\Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1') "
    "-ErrorAction Stop; ";

// The route a host route of ours goes through: the best physical default route now. The
// default routes of a tunnel interface have the next hop 0.0.0.0.
constexpr std::string_view kBestPhysicalDefault =
    "$default=NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | "
    "Where-Object {$_.NextHop -ne '0.0.0.0'} | "
    "Microsoft.PowerShell.Utility\\Sort-Object RouteMetric,InterfaceMetric | "
    "Microsoft.PowerShell.Utility\\Select-Object -First 1; ";

// The scripts take the address only as an IPv4Address, so nothing but dotted decimal digits
// can ever reach the PowerShell text.
std::string ensureScript(const IPv4Address& ip) {
  const std::string prefix = FormatIPv4(ip) + "/32";
  return std::string(kImportModules) +
         "$existing=NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + prefix +
         "' -ErrorAction SilentlyContinue; "
         "if($existing){Microsoft.PowerShell.Utility\\Write-Output 'existing';exit 0}; " +
         std::string(kBestPhysicalDefault) +
         "if(-not $default){throw 'no physical default route'}; "
         "NetTCPIP\\New-NetRoute -AddressFamily IPv4 -DestinationPrefix '" +
         prefix +
         "' -InterfaceIndex $default.InterfaceIndex -NextHop $default.NextHop -RouteMetric 1 "
         "-PolicyStore ActiveStore -ErrorAction Stop | Out-Null; "
         "Microsoft.PowerShell.Utility\\Write-Output 'created'";
}

// The address comes from a record that any program of the user can write: only a host route
// with the next hop and interface that ensureScript would give it now is removed, and "kept" is
// printed when another host route for the address stays.
std::string removeScript(const IPv4Address& ip) {
  return std::string(kImportModules) + std::string(kBestPhysicalDefault) +
         "$routes=@(NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '" +
         FormatIPv4(ip) +
         "/32' -ErrorAction SilentlyContinue); "
         "$ours=@($routes | Where-Object {$default -and $_.NextHop -eq $default.NextHop -and "
         "$_.InterfaceIndex -eq $default.InterfaceIndex}); "
         "$ours | NetTCPIP\\Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue; "
         "if($routes.Count -gt $ours.Count){Microsoft.PowerShell.Utility\\Write-Output 'kept'}";
}

// Runs a script without a console window, without a profile, with the system's environment
// and without a time limit; the combined output comes back also when the run failed.
sys::RunResult runPowerShell(const std::string& script) {
  return sys::RunSystemTool("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script},
                            sys::RunOptions().Collect(sys::Capture::Combined).HideWindow());
}

}  // namespace

Result<BypassRoute> ensurePhysicalHostRoute(std::span<const std::uint8_t> ip) {
  auto v4 = asIPv4(ip);
  if (!v4) return Fail("TCP/TLS 绕行路由地址无效");
  auto run = runPowerShell(ensureScript(*v4));
  if (!run.ok()) {
    return Fail(Error::Wrap("配置 TCP/TLS 物理网络绕行路由", std::move(*run.error),
                            TrimSpace(run.output.view())));
  }
  BypassRoute route;
  route.created = run.output.view().find("created") != std::string_view::npos;
  if (route.created) {
    route.cleanup = [address = FormatIPv4(*v4)] { (void)RemoveBypassRoute(address); };
  } else {
    route.cleanup = [] {};
  }
  return route;
}

Result<BypassRouteAddress> EnsureBypassRoute(const Context& ctx, std::string_view host) {
  auto ip = resolveIPv4(ctx, TrimSpace(host));
  if (!ip) return Fail(std::move(ip.error()));
  auto route = ensurePhysicalHostRoute(*ip);
  if (!route) return Fail(std::move(route.error()));
  return BypassRouteAddress{FormatIPv4(*ip), route->created};
}

Result<BypassRemoval> RemoveBypassRoute(std::string_view address) {
  auto bytes = ParseIPLiteral(TrimSpace(address));
  std::optional<IPv4Address> v4;
  if (bytes) v4 = asIPv4(*bytes);
  if (!v4) return Fail("控制面绕行路由地址无效");
  auto run = runPowerShell(removeScript(*v4));
  if (!run.ok()) {
    return Fail(Error::Wrap("移除控制面物理网络绕行路由", std::move(*run.error),
                            TrimSpace(run.output.view())));
  }
  if (run.output.view().find("kept") != std::string_view::npos) return BypassRemoval::KeptNotOurs;
  return BypassRemoval::Removed;
}

}  // namespace quelmaris::tcprelay

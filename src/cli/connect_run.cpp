#include "cli/connect_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "base/context.h"
#include "cli/allocation.h"
#include "cli/console.h"
#include "controlplane/client.h"
#include "sys/console_io.h"
#include "tcprelay/bypass_route.h"
#include "wireguard/config.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kReportWait = 10s;
constexpr std::int64_t kTunnelMTU = 1280;

}  // namespace

void ConnectRun::undoStep(Undo step) {
  switch (step) {
    case Undo::Tunnel:
      (void)tools.Uninstall();
      return;
    case Undo::RelayHelper:
      (void)stopTCPRelayProcess(env.store, relay);
      return;
    case Undo::BypassRoute:
      // Only once: the address is forgotten with the route.
      if (ownedBypassIP.empty()) return;
      (void)tcprelay::RemoveBypassRoute(ownedBypassIP);
      ownedBypassIP.clear();
      return;
    case Undo::Allocation:
      // A failed renewal must leave the allocation that the running tunnel still uses.
      if (renewal()) return;
      (void)revokeAllocation(env.client, accessToken.view(), deviceID);
      return;
    case Undo::ReportUDPFailure:
      // Worth telling only when the gateway did answer: then the route itself failed.
      if (udpHandshake) reportDataPlaneResult("failure", "udp");
      return;
    case Undo::ReportRelayFailure:
      reportDataPlaneResult("failure", "tcp_tls");
      return;
  }
}

void ConnectRun::undo(std::initializer_list<Undo> steps) {
  constexpr Undo kOrder[] = {Undo::Tunnel,     Undo::RelayHelper,      Undo::BypassRoute,
                             Undo::Allocation, Undo::ReportUDPFailure, Undo::ReportRelayFailure};
  for (const Undo step : kOrder) {
    if (std::find(steps.begin(), steps.end(), step) != steps.end()) undoStep(step);
  }
}

void ConnectRun::fail(std::initializer_list<Undo> steps, const Error& err) {
  undo(steps);
  fatal(err);
}

Result<SecretBytes> ConnectRun::renderTunnelConfig(std::string_view endpoint,
                                                   const std::vector<std::string>& allowed) const {
  wireguard::Config config;
  config.PrivateKey = SecretBytes(privateKey.view());
  config.Addresses = cfg.Interface.Addresses.value_or(std::vector<std::string>{});
  config.DNS = dns;
  config.MTU = kTunnelMTU;
  config.PeerPublicKey = cfg.Peer.PublicKey;
  config.Endpoint = std::string(endpoint);
  config.AllowedIPs = allowed;
  config.PersistentKeepalive = cfg.Peer.PersistentKeepaliveSecond;
  return wireguard::Render(config);
}

void ConnectRun::reportDataPlaneResult(std::string_view result, std::string_view transport) const {
  auto err =
      env.client.ReportDataPlane(Context::Background().WithTimeout(kReportWait), accessToken.view(),
                                 deviceID, cfg.RouteID, transport, result);
  if (!err) return;
  std::fflush(stdout);
  const std::string line = "提示：线路联网结果暂时无法上报： " + err->Text() + "\n";
  (void)sys::WriteStandard(sys::StandardStream::Error, line);
}

}  // namespace quelmaris::cli

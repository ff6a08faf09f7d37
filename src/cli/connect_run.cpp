#include "cli/connect_run.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "base/context.h"
#include "controlplane/client.h"
#include "sys/console_io.h"
#include "tcprelay/bypass_route.h"
#include "wireguard/config.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRevokeWait = 15s;
constexpr auto kReportWait = 10s;
constexpr std::int64_t kTunnelMTU = 1280;

}  // namespace

void ConnectRun::revokeIssuedTunnel() const {
  // A failed renewal must leave the allocation that the running tunnel still uses.
  if (renewal) return;
  (void)env.client.RevokeTunnel(Context::Background().WithTimeout(kRevokeWait), accessToken,
                                deviceID);
}

void ConnectRun::removeOwnedBypassRoute() {
  if (ownedBypassIP.empty()) return;
  (void)tcprelay::RemoveBypassRoute(ownedBypassIP);
  ownedBypassIP.clear();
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
  auto err = env.client.ReportDataPlane(Context::Background().WithTimeout(kReportWait), accessToken,
                                        deviceID, cfg.RouteID, transport, result);
  if (!err) return;
  std::fflush(stdout);
  const std::string line = "提示：线路联网结果暂时无法上报： " + err->Text() + "\n";
  (void)sys::WriteStandard(sys::StandardStream::Error, line);
}

}  // namespace quelmaris::cli

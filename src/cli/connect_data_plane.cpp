#include "cli/connect_data_plane.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cli/connect_run.h"
#include "cli/console.h"
#include "controlplane/client.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kUDPHandshakeWait = 4s;
constexpr auto kRelayHandshakeWait = 5s;
constexpr auto kConnectivityWait = 4s;

// A fresh limit of its own, which an interruption still ends.
Status checkConnectivity(const ConnectRun& run) {
  return run.env.client.ConnectivityCheck(run.env.interruption.WithTimeout(kConnectivityWait));
}

}  // namespace

std::vector<std::string> splitDefaultRoutes(const std::vector<std::string>& list) {
  std::vector<std::string> split;
  split.reserve(list.size() + 2);
  for (const auto& entry : list) {
    const std::string_view trimmed = TrimSpace(entry);
    if (trimmed == "0.0.0.0/0") {
      split.emplace_back("0.0.0.0/1");
      split.emplace_back("128.0.0.0/1");
    } else if (trimmed == "::/0") {
      split.emplace_back("::/1");
      split.emplace_back("8000::/1");
    } else {
      split.push_back(entry);
    }
  }
  return split;
}

DataPlaneOutcome verifyDataPlane(ConnectRun& run, SecretBytes udpText, std::string udpDigest) {
  const wireguard::Tools& tools = run.tools;
  std::optional<Error> cause;
  bool connectivity = false;

  if (run.forceTCPFallback) {
    cause = Error("诊断模式要求使用 TCP/TLS 备用通道");
  } else if (auto err = tools.WaitForHandshake(run.env.interruption, kUDPHandshakeWait)) {
    cause = std::move(*err);
  } else {
    run.udpHandshake = true;
    if (!run.testMode()) {
      if (auto failed = checkConnectivity(run)) {
        cause = std::move(*failed);
      } else {
        connectivity = true;
      }
    }
  }
  if (!cause)
    return DataPlaneOutcome{"udp", std::move(udpText), std::move(udpDigest), connectivity};
  // Interrupted, the run does not go on to the relay: it is undone as it stands.
  if (auto err = run.env.interruption.Err()) {
    run.fail({Undo::Tunnel, Undo::BypassRoute, Undo::Allocation}, *err);
  }

  // The UDP tunnel goes before anything else; every failure below comes after this.
  (void)tools.Uninstall();

  if (TrimSpace(run.cfg.TCPFallbackURL).empty()) {
    run.fail({Undo::BypassRoute, Undo::Allocation, Undo::ReportUDPFailure},
             Error::WrapBefore(std::move(*cause), "；服务器未提供 TCP/TLS 备用通道，已恢复原网络"));
  }

  printLine("UDP 隧道未通过真实联网检查，正在自动切换 TCP/TLS 备用通道……");
  std::fflush(stdout);

  auto started =
      startTCPRelay(run.env.interruption, run.env.store, run.cfg.TCPFallbackURL, run.cfg.ID);
  if (!started) {
    run.fail({Undo::BypassRoute, Undo::Allocation, Undo::ReportUDPFailure},
             Error::Wrap("启动 TCP/TLS 备用通道失败", std::move(started.error())));
  }
  run.relay = std::move(*started);

  auto relayText =
      run.renderTunnelConfig(run.relay.ListenAddress, splitDefaultRoutes(run.allowedIPs));
  if (!relayText) {
    run.fail({Undo::RelayHelper, Undo::BypassRoute, Undo::Allocation}, relayText.error());
  }
  // The UDP text is replaced for good; its key material must not linger.
  udpText.Wipe();
  std::string relayDigest = Sha256Hex(relayText->view());

  if (auto err = tools.Install(run.env.interruption, relayText->view(), run.runtimeDir)) {
    run.fail({Undo::Tunnel, Undo::RelayHelper, Undo::BypassRoute, Undo::Allocation},
             Error::Wrap("启动 TCP/TLS WireGuard 隧道", std::move(*err)));
  }

  if (auto err = tools.WaitForHandshake(run.env.interruption, kRelayHandshakeWait)) {
    run.fail({Undo::Tunnel, Undo::RelayHelper, Undo::BypassRoute, Undo::Allocation,
              Undo::ReportUDPFailure},
             Error::Wrap("TCP/TLS 备用通道已建立，但未收到 VPN 服务器回复", std::move(*err)));
  }

  bool relayConnectivity = false;
  if (!run.testMode()) {
    if (auto err = checkConnectivity(run)) {
      run.fail({Undo::Tunnel, Undo::RelayHelper, Undo::BypassRoute, Undo::Allocation,
                Undo::ReportRelayFailure},
               Error::Wrap("TCP/TLS 备用通道已建立，但线路无法访问互联网", std::move(*err)));
    }
    relayConnectivity = true;
  }

  printLine("TCP/TLS 备用通道连接成功。");
  return DataPlaneOutcome{"tcp_tls", std::move(*relayText), std::move(relayDigest),
                          relayConnectivity};
}

}  // namespace quelmaris::cli

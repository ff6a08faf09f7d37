#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cli/connect.h"
#include "cli/connect_run.h"
#include "cli/console.h"
#include "controlplane/client.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kUDPHandshakeWait = 4s;
constexpr auto kRelayHandshakeWait = 5s;
constexpr auto kConnectivityWait = 4s;

Status checkConnectivity(const ConnectRun& run) {
  return run.env.client.ConnectivityCheck(Context::Background().WithTimeout(kConnectivityWait));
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
  bool udpHandshake = false;
  bool connectivity = false;

  if (run.forceTCPFallback) {
    cause = Error("诊断模式要求使用 TCP/TLS 备用通道");
  } else if (auto err = tools.WaitForHandshake(kUDPHandshakeWait)) {
    cause = std::move(*err);
  } else {
    udpHandshake = true;
    if (!run.testMode) {
      if (auto failed = checkConnectivity(run)) {
        cause = std::move(*failed);
      } else {
        connectivity = true;
      }
    }
  }
  if (!cause) {
    return DataPlaneOutcome{"udp", std::move(udpText), std::move(udpDigest), {}, connectivity};
  }

  (void)tools.Uninstall();
  // The UDP failure is worth telling the control plane only when the gateway did answer.
  const auto reportUDPFailure = [&] {
    if (udpHandshake) run.reportDataPlaneResult("failure", "udp");
  };

  if (TrimSpace(run.cfg.TCPFallbackURL).empty()) {
    run.removeOwnedBypassRoute();
    run.revokeIssuedTunnel();
    reportUDPFailure();
    fatal(Error::WrapBefore(std::move(*cause), "；服务器未提供 TCP/TLS 备用通道，已恢复原网络"));
  }

  printLine("UDP 隧道未通过真实联网检查，正在自动切换 TCP/TLS 备用通道……");
  std::fflush(stdout);

  auto started = startTCPRelay(run.env.store, run.cfg.TCPFallbackURL, run.cfg.ID);
  if (!started) {
    run.removeOwnedBypassRoute();
    run.revokeIssuedTunnel();
    reportUDPFailure();
    fatal(Error::Wrap("启动 TCP/TLS 备用通道失败", std::move(started.error())));
  }
  tcpRelayProcess relay = std::move(*started);

  auto relayText = run.renderTunnelConfig(relay.ListenAddress, splitDefaultRoutes(run.allowedIPs));
  if (!relayText) {
    stopTCPRelayProcess(relay);
    run.removeOwnedBypassRoute();
    run.revokeIssuedTunnel();
    fatal(relayText.error());
  }
  // The UDP text is replaced for good; its key material must not linger.
  udpText.Wipe();
  std::string relayDigest = Sha256Hex(relayText->view());

  if (auto err = tools.Install(relayText->view(), run.runtimeDir)) {
    stopTCPRelayProcess(relay);
    (void)tools.Uninstall();
    run.removeOwnedBypassRoute();
    run.revokeIssuedTunnel();
    fatal(Error::Wrap("启动 TCP/TLS WireGuard 隧道", std::move(*err)));
  }

  if (auto err = tools.WaitForHandshake(kRelayHandshakeWait)) {
    (void)tools.Uninstall();
    stopTCPRelayProcess(relay);
    run.removeOwnedBypassRoute();
    run.revokeIssuedTunnel();
    reportUDPFailure();
    fatal(Error::Wrap("TCP/TLS 备用通道已建立，但未收到 VPN 服务器回复", std::move(*err)));
  }

  bool relayConnectivity = false;
  if (!run.testMode) {
    if (auto err = checkConnectivity(run)) {
      (void)tools.Uninstall();
      stopTCPRelayProcess(relay);
      run.removeOwnedBypassRoute();
      run.revokeIssuedTunnel();
      run.reportDataPlaneResult("failure", "tcp_tls");
      fatal(Error::Wrap("TCP/TLS 备用通道已建立，但线路无法访问互联网", std::move(*err)));
    }
    relayConnectivity = true;
  }

  printLine("TCP/TLS 备用通道连接成功。");
  return DataPlaneOutcome{"tcp_tls", std::move(*relayText), std::move(relayDigest),
                          std::move(relay), relayConnectivity};
}

}  // namespace quelmaris::cli

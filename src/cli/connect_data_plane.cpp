#include "cli/connect_data_plane.h"

#include <chrono>
#include <cstdint>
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
#include "sys/files.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kUDPHandshakeWait = 4s;
constexpr auto kRelayHandshakeWait = 5s;
constexpr auto kConnectivityWait = 4s;

// Undoes the run, tells the control plane that UDP failed when its gateway did answer (then the
// route itself failed), and ends the run with `err`.
[[noreturn]] void failAfterUDP(ConnectRun& run, const Error& err) {
  run.undo();
  if (run.udpHandshake) run.reportDataPlaneResult("failure", "udp");
  run.fail(err);
}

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
  if (auto err = run.env.interruption.Err()) run.fail(*err);

  // The UDP tunnel (the top of the stack) goes before anything else; every failure below comes
  // after this.
  run.stack.UndoTop();

  if (TrimSpace(run.cfg.TCPFallbackURL).empty()) {
    failAfterUDP(
        run, Error::WrapBefore(std::move(*cause), "；服务器未提供 TCP/TLS 备用通道，已恢复原网络"));
  }

  printLine("UDP 隧道未通过真实联网检查，正在自动切换 TCP/TLS 备用通道……");
  std::fflush(stdout);

  // The helper's files are named after the configuration, as the helper's starter names them;
  // its process id is written down as soon as it runs.
  const std::string fileBase =
      sys::JoinPath(run.runtimeDir, "tcp-relay-" + tcpRelayFileKey(run.cfg.ID));
  Acquisition helper = Acquisition::ForRelayHelper(0, fileBase + ".stop", fileBase + ".ready");
  run.acquire(helper);
  auto started = startTCPRelay(run.env.interruption, run.env.store, run.cfg.TCPFallbackURL,
                               run.cfg.ID, [&](std::int64_t pid) {
                                 helper.pid = pid;
                                 (void)run.stack.ReplaceTop(helper);
                               });
  if (!started) {
    // A helper that did not get ready was stopped by its starter.
    run.stack.Forget();
    failAfterUDP(run, Error::Wrap("启动 TCP/TLS 备用通道失败", std::move(started.error())));
  }
  run.relay = std::move(*started);

  auto relayText =
      run.renderTunnelConfig(run.relay.ListenAddress, splitDefaultRoutes(run.allowedIPs));
  if (!relayText) run.fail(relayText.error());
  // The UDP text is replaced for good; its key material must not linger.
  udpText.Wipe();
  std::string relayDigest = Sha256Hex(relayText->view());

  run.acquire(Acquisition::ForTunnel());
  if (auto err = tools.Install(run.env.interruption, relayText->view(), run.runtimeDir)) {
    run.fail(Error::Wrap("启动 TCP/TLS WireGuard 隧道", std::move(*err)));
  }

  if (auto err = tools.WaitForHandshake(run.env.interruption, kRelayHandshakeWait)) {
    failAfterUDP(run,
                 Error::Wrap("TCP/TLS 备用通道已建立，但未收到 VPN 服务器回复", std::move(*err)));
  }

  bool relayConnectivity = false;
  if (!run.testMode()) {
    if (auto err = checkConnectivity(run)) {
      run.undo();
      run.reportDataPlaneResult("failure", "tcp_tls");
      run.fail(Error::Wrap("TCP/TLS 备用通道已建立，但线路无法访问互联网", std::move(*err)));
    }
    relayConnectivity = true;
  }

  printLine("TCP/TLS 备用通道连接成功。");
  return DataPlaneOutcome{"tcp_tls", std::move(*relayText), std::move(relayDigest),
                          relayConnectivity};
}

}  // namespace quelmaris::cli

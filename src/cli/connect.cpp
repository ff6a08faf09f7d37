#include "cli/connect.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/acquisitions.h"
#include "cli/connect_data_plane.h"
#include "cli/connect_run.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/relay_helper.h"
#include "cli/runtime_directory.h"
#include "cli/session.h"
#include "cli/tunnel_request.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "sys/host.h"
#include "sys/interrupt.h"
#include "tcprelay/bypass_route.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRouteReadyWait = 6s;
constexpr auto kRouteReadyRetry = 250ms;
// The test tunnel routes one address only, so neither the default route nor DNS change.
constexpr const char* kTestAllowedIP = "10.64.0.1/32";

struct ConnectFlags {
  TunnelRequest request;
  bool allowDefaultRoute = false;
  bool forceTCPFallback = false;
};

ConnectFlags parseConnectFlags(const std::vector<std::string>& args, ConnectMode mode) {
  ConnectFlags f;
  FlagSet flags(mode == ConnectMode::Test ? "connect-test" : "connect");
  f.request.AddFlags(flags);
  flags.Bool("allow-default-route", &f.allowDefaultRoute, false, "明确允许修改本机默认路由和 DNS");
  flags.Bool("force-tcp-fallback", &f.forceTCPFallback, false,
             "诊断时跳过 UDP 并验证 TCP/TLS 备用通道");
  (void)parseFlagsOrExit(flags, args);
  return f;
}

// The stored key pair, or a new one on the first run. A damaged record is never replaced:
// the device's identity at the control plane hangs on it.
Identity loadOrCreateIdentity(const securestore::Store& store, const wireguard::Tools& tools) {
  Identity identity;
  auto err = store.Load(kIdentityRecord, identity);
  if (!err) return identity;
  if (!err->Is(Condition::NotExist)) fatal(*err);
  auto pair = tools.GenerateKeyPair();
  if (!pair) fatal(pair.error());
  identity = Identity{std::move(pair->PrivateKey), pair->PublicKey, ""};
  if (auto saved = store.Save(kIdentityRecord, identity)) fatal(*saved);
  return identity;
}

// The id of this machine's device at the control plane, enrolling it when the account does
// not know its key yet.
std::string findOrEnrollDevice(const CommandEnv& env, std::string_view token,
                               const Identity& identity) {
  auto devices = env.client.Devices(env.ctx, token);
  if (!devices) fatal(devices.error());
  if (*devices) {
    for (const auto& device : **devices) {
      if (device.PublicKey != identity.PublicKey) continue;
      if (!device.ID.empty()) return device.ID;
      break;
    }
  }
  std::string name = "Windows - " + sys::HostName().value_or(std::string());
  auto enrolled = env.client.EnrollDevice(env.ctx, token, name, identity.PublicKey);
  if (!enrolled) fatal(enrolled.error());
  return enrolled->ID;
}

// Polls until the chosen route is ready, for up to 6 seconds within the command's own limit.
bool waitForRouteReady(const ConnectRun& run) {
  const Context wait = run.env.ctx.WithTimeout(kRouteReadyWait);
  for (;;) {
    auto ready = run.env.client.TunnelConfigurationReady(wait, run.accessToken.view(), run.cfg.ID);
    if (ready && ready->Ready) return true;
    if (wait.Done()) return false;
    (void)wait.Sleep(ready ? std::chrono::duration_cast<Context::Clock::duration>(ready->RetryAfter)
                           : std::chrono::duration_cast<Context::Clock::duration>(
                                 std::chrono::milliseconds(kRouteReadyRetry)));
  }
}

// The expiry as the user reads it: local time, to the second.
std::string localExpiry(const Time& expiresAt) {
  return Time::FromUnix(expiresAt.Unix(), 0, expiresAt.OffsetSeconds())
      .InLocalZone()
      .FormatRFC3339();
}

// Steps of one run, in the order connect takes them. Each ends the process through fatal on
// failure, after undoing what the run has changed so far.

// The device: this machine's key pair and its id at the control plane.
void setUpDevice(ConnectRun& run) {
  const CommandEnv& env = run.env;
  Identity identity = loadOrCreateIdentity(env.store, run.tools);
  run.privateKey = SecretBytes(identity.PrivateKey.view());
  run.deviceID = findOrEnrollDevice(env, run.accessToken.view(), identity);
  if (identity.DeviceID != run.deviceID) {
    identity.DeviceID = run.deviceID;
    if (auto err = env.store.Save(kIdentityRecord, identity)) fatal(*err);
  }
}

// The allocation: a configuration issued for the region (and route, once it is ready), and the
// DNS and allowed-IP lists of the mode. From here on a failure releases the allocation.
void issueTunnel(ConnectRun& run, const ConnectFlags& flags) {
  const CommandEnv& env = run.env;
  // A renewal keeps the allocation that the running tunnel uses, whatever happens.
  if (!run.renewal()) run.acquire(Acquisition::ForAllocation(run.deviceID));
  auto issued = flags.request.Issue(env.ctx, env.client, run.accessToken.view(), run.deviceID);
  if (!issued) {
    // Refused, nothing was allocated; only a run killed while it waited leaves one to release.
    run.stack.Forget();
    run.fail(issued.error());
  }
  run.cfg = std::move(*issued);
  if (auto err = run.stack.NoteConfiguration(run.cfg.ID)) run.fail(*err);

  if (!TrimSpace(flags.request.route).empty() && !run.renewal()) {
    printLine("正在等待所选中转线路生效……");
    std::fflush(stdout);
    if (!waitForRouteReady(run)) {
      if (auto err = run.env.interruption.Err()) run.fail(*err);
      run.fail(Error("线路节点同步超时，已停止本次连接并自动避开该线路"));
    }
  }

  if (run.testMode()) {
    run.allowedIPs = {kTestAllowedIP};
  } else {
    run.dns = run.cfg.Interface.DNS.value_or(std::vector<std::string>{});
    run.allowedIPs = run.cfg.Peer.AllowedIPs.value_or(std::vector<std::string>{});
  }
}

// The connection recorded before this run. A relay helper of that connection carries the old
// tunnel; both go before the new one, in every mode.
ConnectionState takeOverPrevious(ConnectRun& run) {
  ConnectionState previous;
  run.previousRecorded = run.env.store.TryLoad(kConnectionRecord, previous);
  if (!run.previousRecorded) previous = ConnectionState{};
  if (previous.TCPRelayPID > 0) {
    run.replacingPrevious();
    // Written down first, so that a run killed here still has them undone.
    run.acquire(Acquisition::ForRelayHelper(previous.TCPRelayPID, previous.TCPRelayStopFile, ""));
    run.acquire(Acquisition::ForTunnel());
    run.stack.UndoTop();
    stopRecordedTCPRelay(run.env.store, previous);
    run.stack.Forget();
  }
  return previous;
}

// The host route that keeps the control plane reachable outside the tunnel.
void protectControlPlane(ConnectRun& run, const ConnectionState& previous) {
  const auto failed = [&run](Error err) {
    run.fail(Error::Wrap("保护账户服务连接失败", std::move(err)));
  };
  // The address first, so that the route is written down before it is made.
  auto ip = tcprelay::resolveIPv4(run.env.ctx, TrimSpace(run.env.client.Hostname()));
  if (!ip) failed(std::move(ip.error()));
  const std::string address = tcprelay::FormatIPv4(*ip);
  run.acquire(Acquisition::ForBypassRoute(address));
  auto bypass = tcprelay::EnsureBypassRoute(run.env.ctx, address);
  if (!bypass) {
    // No route was made.
    run.stack.Forget();
    failed(std::move(bypass.error()));
  }
  // Only a route this system made is ever removed; one that was there before stays for good.
  if (bypass->Created || EqualFoldASCII(bypass->Address, previous.ControlPlaneBypassIP)) {
    run.ownedBypassIP = bypass->Address;
  } else {
    run.stack.Forget();
  }
}

// The tunnel: the UDP configuration installed and proven (or left as it runs when a renewal
// changes nothing), with the relay as fallback.
DataPlaneOutcome installAndVerify(ConnectRun& run, const ConnectionState& previous) {
  auto udpText = run.renderTunnelConfig(run.cfg.Peer.Endpoint, run.allowedIPs);
  if (!udpText) run.fail(udpText.error());
  std::string udpDigest = Sha256Hex(udpText->view());

  const bool unchanged = run.renewal() && run.tools.Running() && previous.Transport != "tcp_tls" &&
                         previous.RegionID == run.cfg.RegionID &&
                         !previous.ConfigurationDigest.empty() &&
                         previous.ConfigurationDigest == udpDigest;
  if (unchanged) {
    printLine("VPN 配置未变化，已平滑延长服务器有效期。");
    return DataPlaneOutcome{"udp", std::move(*udpText), std::move(udpDigest), false};
  }

  // Install replaces whatever tunnel runs, the previous connection's included.
  run.replacingPrevious();
  run.acquire(Acquisition::ForTunnel());
  if (auto err = run.tools.Install(run.env.interruption, udpText->view(), run.runtimeDir)) {
    run.fail(*err);
  }
  printLine("隧道已经启动，正在等待首次安全握手……");
  if (run.testMode()) {
    printLine("安全测试隧道已启动：默认路由和 DNS 保持不变，正在等待 WireGuard 握手……");
  }
  std::fflush(stdout);
  return verifyDataPlane(run, std::move(*udpText), std::move(udpDigest));
}

// A test run leaves nothing behind.
void tearDownTest(ConnectRun& run) {
  // The tunnel is the top of the stack: removed here, so that its failure can be told.
  const auto removed = run.tools.Uninstall();
  run.stack.Forget();
  if (removed) {
    run.fail(Error::Wrap("握手成功，但自动断开测试隧道失败", std::move(*removed)));
  }
  run.stack.Unwind();
  run.stack.Release({});
  printLine("网关握手测试成功：地区=" + ReplaceControlCharacters(run.cfg.RegionID) +
            "；测试隧道已自动断开，默认网络未被接管。");
}

// A formal connection is reported and recorded.
void recordConnection(ConnectRun& run, const ConnectionState& previous,
                      const DataPlaneOutcome& outcome) {
  if (outcome.connectivity) run.reportDataPlaneResult("success", outcome.transport);

  ConnectionState state;
  state.RegionID = run.cfg.RegionID;
  state.DeviceID = run.deviceID;
  state.ConfigurationID = run.cfg.ID;
  state.ConnectedAt =
      run.renewal() && !previous.ConnectedAt.IsZero() ? previous.ConnectedAt : Time::Now().UTC();
  state.ExpiresAt = run.cfg.ExpiresAt.UTC();
  state.ConfigurationDigest = outcome.digest;
  state.Transport = outcome.transport;
  state.TCPRelayPID = run.relay.PID;
  state.TCPRelayStopFile = run.relay.StopFile;
  state.ControlPlaneBypassIP = run.ownedBypassIP;
  if (auto err = run.env.store.Save(kConnectionRecord, state)) {
    run.fail(Error::Wrap("保存连接状态失败", std::move(*err)));
  }
  // The record names all the run holds from here on.
  run.stack.Release(run.deviceID);

  printLine(std::string(run.renewal() ? "VPN 续期成功：地区=" : "VPN 已连接：地区=") +
            ReplaceControlCharacters(run.cfg.RegionID) + "，配置有效期至 " +
            localExpiry(run.cfg.ExpiresAt));
}

}  // namespace

void connect(const CommandEnv& env, const std::vector<std::string>& args, ConnectMode mode) {
  const ConnectFlags flags = parseConnectFlags(args, mode);
  if (mode != ConnectMode::Test && !flags.allowDefaultRoute) {
    fatal(Error(
        "为避免当前网络中断，完整 VPN 连接必须显式添加 --allow-default-route；当前电脑建议使用 "
        "connect-test"));
  }
  // From here an interruption ends the step under way, and the run undoes its work as it does
  // on a failure.
  sys::CancelOnInterrupt(env.interruption);

  const controlplane::Session session = signedInSessionOrExit(env.store);
  auto tools = wireguard::Locate();
  if (!tools) fatal(tools.error());

  // What a run killed before left behind goes before anything else; allocations whose release
  // failed are released now. renew has done so before it looked at the tunnel.
  if (mode != ConnectMode::Renewal) {
    recoverInterruptedConnect(env, *tools, session.AccessToken.view(), true);
  }

  ConnectRun run(env, mode, *tools, runtimeDirectory(env.store));
  run.forceTCPFallback = flags.forceTCPFallback;
  run.accessToken = SecretBytes(session.AccessToken.view());
  run.stack.SetAccessToken(session.AccessToken.view());
  // A configuration (with its private key) that a run cut off before its clean-up left behind.
  (void)wireguard::RemoveStaleConfig(run.runtimeDir);

  setUpDevice(run);
  issueTunnel(run, flags);
  const ConnectionState previous = takeOverPrevious(run);
  protectControlPlane(run, previous);
  // The final configuration text wipes itself when connect returns.
  const DataPlaneOutcome outcome = installAndVerify(run, previous);
  // An interruption during the last step may have ended it without a failure of its own.
  if (auto err = env.interruption.Err()) run.fail(*err);
  if (run.testMode()) {
    tearDownTest(run);
  } else {
    recordConnection(run, previous, outcome);
  }
}

}  // namespace quelmaris::cli

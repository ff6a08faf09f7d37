/*
 * Holds the member functions of one connect run: pushing what each step makes onto the run's
 * stack, noting that the previous connection is being replaced, undoing, failing, rendering the
 * WireGuard configuration text and reporting how the route fared. The failures that acquire and
 * replacingPrevious hit while writing down their own records go through fail. fail runs undo
 * first, then releases the stack with an empty argument so nothing is left for a later command,
 * and only then ends the process through fatal.
 */
#include "cli/connect_run.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "base/context.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "wireguard/config.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kReportWait = 10s;
constexpr std::int64_t kTunnelMTU = 1280;

}  // namespace

// stack is built from the members tools and runtimeDir, not from the moved-from arguments; this
// holds because both are declared before stack in the struct.
ConnectRun::ConnectRun(const CommandEnv& commandEnv, ConnectMode runMode, wireguard::Tools runTools,
                       std::string runRuntimeDir)
    : env(commandEnv),
      mode(runMode),
      tools(std::move(runTools)),
      runtimeDir(std::move(runRuntimeDir)),
      stack(commandEnv, tools, runtimeDir) {}

void ConnectRun::acquire(Acquisition acquisition) {
  if (auto err = stack.Push(std::move(acquisition))) fail(*err);
}

// Noted at most once per run: without a previous record, or once noted, it returns without writing
// anything.
void ConnectRun::replacingPrevious() {
  if (!previousRecorded || stack.ReplacedPrevious()) return;
  if (auto err = stack.NoteReplacedPrevious()) fail(*err);
}

void ConnectRun::undo() {
  stack.Unwind();
  // previousDropped_ keeps the record delete to one, even when undo runs twice, as with
  // failAfterUDP's undo followed by fail's.
  if (stack.ReplacedPrevious() && !previousDropped_) {
    (void)env.store.Delete(kConnectionRecord);
    previousDropped_ = true;
  }
}

void ConnectRun::fail(const Error& err) {
  undo();
  // Nothing is left for the next command to undo; revocations that failed stay owed.
  stack.Release({});
  if (previousDropped_) {
    std::fflush(stdout);
    (void)sys::WriteStandard(sys::StandardStream::Error,
                             "提示：之前的 VPN 连接已在本次连接失败后移除。\n");
  }
  fatal(err);
}

// Each call copies the private key into a fresh configuration; the address list is empty when the
// issued configuration has none.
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

// A background context with its own 10-second limit lets the report go out even after the
// command's context or an interruption has ended. Standard output is flushed before the warning so
// the two streams stay in order.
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

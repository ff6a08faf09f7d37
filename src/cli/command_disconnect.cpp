#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cli/acquisitions.h"
#include "cli/allocation.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/relay_helper.h"
#include "cli/runtime_directory.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "sys/interrupt.h"
#include "tcprelay/bypass_route.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {
namespace {

// A step that failed without failing the command: one "提示：" line on standard error.
void warn(std::string_view prefix, const Error& err) {
  std::fflush(stdout);
  const std::string line = std::string(prefix) + " " + err.Text() + "\n";
  (void)sys::WriteStandard(sys::StandardStream::Error, line);
}

}  // namespace

void disconnectCommand(const CommandEnv& env, const std::vector<std::string>& /*args*/) {
  // Every step here undoes something: an interruption must not cut them short.
  sys::CancelOnInterrupt(env.interruption);
  auto tools = wireguard::Locate();
  if (!tools) fatal(tools.error());
  // Only this step may fail the command, and nothing has been changed before it.
  if (auto err = tools->Uninstall()) fatal(*err);
  // A configuration (with its private key) that a connect cut off before its clean-up left.
  const std::string runtimeDir = runtimeDirectory(env.store);
  (void)wireguard::RemoveStaleConfig(runtimeDir);

  controlplane::Session session;
  const bool signedIn = readSession(env.store, session) == SessionState::Valid;
  // What a connect that was killed left: undone before the connection it may have replaced.
  recoverInterruptedConnect(env, *tools, signedIn ? session.AccessToken.view() : std::string_view(),
                            false);

  ConnectionState state;
  const auto loadError = env.store.Load(kConnectionRecord, state);
  const bool haveRecord = !loadError.has_value();
  if (!haveRecord) state = ConnectionState{};
  // The record is deleted below all the same; what it named cannot be undone any more, and the
  // user should know.
  if (loadError && !loadError->Is(Condition::NotExist)) {
    warn("提示：本机连接记录无法读取，将被删除；TCP/TLS 备用通道进程或控制面绕行路由可能仍未清理：",
         *loadError);
  }

  bool revoked = false;
  if (haveRecord && !state.DeviceID.empty() && signedIn) {
    // The tunnel is already gone, so the revocation gets its full time.
    if (auto err = revokeAllocation(env.client, session.AccessToken.view(), state.DeviceID)) {
      warn("提示：本机 VPN 已断开，但服务器隧道撤销暂时失败，将由网关自动过期回收：", *err);
      // Said once, here; the next command that can reach the control plane tries again.
      oweRevocation(env, *tools, state.DeviceID);
    } else {
      revoked = true;
    }
  }

  stopRecordedTCPRelay(env.store, state);

  if (!state.ControlPlaneBypassIP.empty()) {
    auto removed = tcprelay::RemoveBypassRoute(state.ControlPlaneBypassIP);
    if (!removed) {
      warn("提示：控制面物理网络绕行路由清理失败：", removed.error());
    } else if (*removed == tcprelay::BypassRemoval::KeptNotOurs) {
      std::fflush(stdout);
      // The record may have named a route that was never ours: it stays.
      (void)sys::WriteStandard(
          sys::StandardStream::Error,
          "提示：控制面物理网络绕行路由的下一跳或接口与本程序所建的不符，已保留，未删除。\n");
    }
  }

  // A record left behind would name a connection that no longer exists.
  if (auto err = env.store.Delete(kConnectionRecord)) {
    warn("提示：本机连接记录无法删除，status 可能仍会显示已断开的连接：", *err);
  }

  if (revoked) printLine("服务器隧道分配已撤销。");
  printLine("VPN 已断开。");
}

}  // namespace quelmaris::cli

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cli/allocation.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/relay_helper.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "sys/console_io.h"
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
  auto tools = wireguard::Locate();
  if (!tools) fatal(tools.error());
  // Only this step may fail the command, and nothing has been changed before it.
  if (auto err = tools->Uninstall()) fatal(*err);

  ConnectionState state;
  const bool haveRecord = env.store.TryLoad(kConnectionRecord, state);
  if (!haveRecord) state = ConnectionState{};

  bool revoked = false;
  controlplane::Session session;
  if (haveRecord && !state.DeviceID.empty() &&
      readSession(env.store, session) == SessionState::Valid) {
    // The tunnel is already gone, so the revocation gets its full time.
    if (auto err = revokeAllocation(env.client, session.AccessToken, state.DeviceID)) {
      warn("提示：本机 VPN 已断开，但服务器隧道撤销暂时失败，将由网关自动过期回收：", *err);
    } else {
      revoked = true;
    }
  }

  stopTCPRelay(state);

  if (!state.ControlPlaneBypassIP.empty()) {
    if (auto err = tcprelay::RemoveBypassRoute(state.ControlPlaneBypassIP)) {
      warn("提示：控制面物理网络绕行路由清理失败：", *err);
    }
  }

  (void)env.store.Delete(kConnectionRecord);

  if (revoked) printLine("服务器隧道分配已撤销。");
  printLine("VPN 已断开。");
}

}  // namespace quelmaris::cli

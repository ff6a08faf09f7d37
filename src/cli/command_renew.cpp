#include <string>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "cli/acquisitions.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "sys/interrupt.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void renewCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags("renew");
  bool allowDefaultRoute = false;
  flags.Bool("allow-default-route", &allowDefaultRoute, false, "明确允许维持本机默认路由和 DNS");
  (void)parseFlagsOrExit(flags, args);
  if (!allowDefaultRoute) fatal(Error("续期正式 VPN 连接必须显式添加 --allow-default-route"));

  auto tools = wireguard::Locate();
  if (!tools) fatal(tools.error());
  // What a connect that was killed left goes first: it may have taken the tunnel down.
  sys::CancelOnInterrupt(env.interruption);
  controlplane::Session session;
  const bool signedIn = readSession(env.store, session) == SessionState::Valid;
  recoverInterruptedConnect(env, *tools, signedIn ? session.AccessToken.view() : std::string_view(),
                            true);
  if (!tools->Running()) fatal(Error("当前没有正在运行的 Quelmaris VPN 隧道，无法续期"));

  ConnectionState state;
  if (!env.store.TryLoad(kConnectionRecord, state) || TrimSpace(state.RegionID).empty()) {
    fatal(Error("没有找到可续期的正式连接状态"));
  }
  // No route and no measurements: the control plane chooses the route, so there is no wait.
  connect(env, {"--region", state.RegionID, "--allow-default-route"}, ConnectMode::Renewal);
}

}  // namespace quelmaris::cli

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "cli/acquisitions.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/relay_helper.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void heartbeatCommand(const CommandEnv& env, const std::vector<std::string>& /*args*/) {
  controlplane::Session session;
  if (readSession(env.store, session) != SessionState::Valid) {
    fatal(Error("登录会话无效，请重新登录"));
  }

  Identity identity;
  if (!env.store.TryLoad(kIdentityRecord, identity) || identity.DeviceID.empty()) {
    fatal(Error("设备尚未注册，请重新登录客户端"));
  }

  // Without WireGuard there is no tunnel; that is no error here.
  auto tools = wireguard::Locate();
  ConnectionState state;
  if (!env.store.TryLoad(kConnectionRecord, state)) state = ConnectionState{};
  // Allocations whose release failed earlier; never the one the recorded connection uses.
  retryOwedRevocations(env, session.AccessToken.view(), state.DeviceID);
  // A tunnel through a relay that is down carries nothing: its allocation is not extended. A run
  // that cannot see the helper (not elevated) still extends it: letting it lapse would end a
  // relay that may well carry traffic.
  const bool running =
      tools && tools->Running() && checkRecordedTCPRelay(env.store, state) != RelayHealth::Down;

  if (running && !state.ConfigurationID.empty() && !state.DeviceID.empty()) {
    auto expiresAt = env.client.HeartbeatTunnel(env.ctx, session.AccessToken.view(),
                                                state.ConfigurationID, state.DeviceID);
    if (!expiresAt) fatal(expiresAt.error());
    state.ExpiresAt = expiresAt->UTC();
    if (auto err = env.store.Save(kConnectionRecord, state)) {
      fatal(Error::Wrap("保存 VPN 心跳有效期失败", std::move(*err)));
    }
    std::map<std::string, JsonValue> answer;
    answer.emplace("expiresAt", *expiresAt);  // in the zone the control plane sent
    answer.emplace("online", true);
    answer.emplace("vpnConnected", true);
    writeJSON(JsonValue::FromMap(std::move(answer)));
    return;
  }

  if (auto err =
          env.client.HeartbeatDevice(env.ctx, session.AccessToken.view(), identity.DeviceID)) {
    fatal(*err);
  }
  std::map<std::string, JsonValue> answer;
  answer.emplace("online", true);
  answer.emplace("vpnConnected", running);
  writeJSON(JsonValue::FromMap(std::move(answer)));
}

}  // namespace quelmaris::cli

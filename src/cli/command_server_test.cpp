#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/allocation.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/session.h"
#include "cli/tunnel_request.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"

namespace quelmaris::cli {
namespace {

constexpr std::chrono::seconds kServerTestTimeout{120};
// Time for the gateways to pick up the test peer before it is taken away again.
constexpr std::chrono::seconds kGatewaySyncPause{45};

// Only the public key of the stored identity: the private key never enters this command.
Status loadPublicKey(const securestore::Store& store, std::string& publicKey) {
  return store.Load(kIdentityRecord, [&publicKey](const nlohmann::json& json) -> Status {
    if (!json.is_object()) return Error("身份记录不是 JSON 对象");
    auto member = json.find("publicKey");
    if (member != json.end() && member->is_string()) publicKey = member->get<std::string>();
    return std::nullopt;
  });
}

}  // namespace

void serverTestCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags("server-test");
  TunnelRequest request;
  request.AddFlags(flags);
  (void)parseFlagsOrExit(flags, args);

  const controlplane::Session session = signedInSessionOrExit(env.store);

  // Longer than the usual command limit: the pause alone takes 45 s.
  const Context ctx = Context::Background().WithTimeout(kServerTestTimeout);

  std::string publicKey;
  if (loadPublicKey(env.store, publicKey) || publicKey.empty()) {
    fatal(Error("尚未建立本机设备身份，请先运行一次 connect-test"));
  }

  auto devices = env.client.Devices(ctx, session.AccessToken.view());
  if (!devices) fatal(devices.error());
  std::string deviceID;
  bool found = false;
  for (const auto& device : devices->value_or(std::vector<controlplane::Device>{})) {
    if (device.PublicKey == publicKey) {
      deviceID = device.ID;
      found = true;
      break;
    }
  }
  if (!found) fatal(Error("本机设备身份未在账户中登记"));

  // Revokes the allocation when the command unwinds before the revocation succeeded. The fatal
  // path ends the process without running it.
  ScopeExit revokeOnUnwind(
      [&] { (void)revokeAllocation(env.client, session.AccessToken.view(), deviceID); });

  auto cfg = request.Issue(ctx, env.client, session.AccessToken.view(), deviceID);
  if (!cfg) fatal(cfg.error());

  printLine("服务器分配成功：地区=" + ReplaceControlCharacters(cfg->RegionID) +
            "，端点=" + ReplaceControlCharacters(cfg->Peer.Endpoint) +
            "；未安装本机隧道，等待网关同步测试 Peer…");
  std::fflush(stdout);

  // A fixed pause, not cut short by the deadline: the gateways need it whatever is left.
  std::this_thread::sleep_for(kGatewaySyncPause);

  if (auto err = env.client.RevokeTunnel(ctx, session.AccessToken.view(), deviceID)) {
    fatal(Error::Wrap("撤销服务器验证任务失败", std::move(*err)));
  }
  revokeOnUnwind.Dismiss();
  printLine("服务器验证任务已撤销，等待网关自动回收测试 Peer。");
}

}  // namespace quelmaris::cli

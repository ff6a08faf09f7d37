/*
 * Reports whether the tunnel is connected, and counts a running tunnel as connected only when the
 * recorded relay check gives Up. Plain output is one line, while --json adds the stored connection
 * record and, while the service runs, its traffic counters. A relay that is down or cannot be
 * checked adds a hint on standard error after the main output.
 */
#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>

#include "base/flags.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/relay_helper.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void statusCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  FlagSet flags("status");
  bool json = false;
  flags.Bool("json", &json, false, "使用 JSON 输出连接状态");
  parseFlagsOrExit(flags, args);

  auto tools = wireguard::Locate();
  if (!tools) fatal(tools.error());
  const bool running = tools->Running();

  // A missing or unreadable record stands for no connection.
  ConnectionState state;
  if (!env.store.TryLoad(kConnectionRecord, state)) state = ConnectionState{};

  // A tunnel through the relay carries nothing while its helper is gone or not connected, even
  // though its service runs.
  const RelayHealth relay = running ? checkRecordedTCPRelay(env.store, state) : RelayHealth::Up;
  const bool connected = running && relay == RelayHealth::Up;
  // Runs as the function returns, after either kind of output; a fatal JSON write ends the process
  // without it.
  ScopeExit hint([relay] {
    if (relay == RelayHealth::Up) return;
    std::fflush(stdout);
    (void)sys::WriteStandard(
        sys::StandardStream::Error,
        relay == RelayHealth::Down
            ? "提示：TCP/TLS 备用通道已中断，VPN 流量无法送达；请重新运行 connect，或运行 "
              "disconnect 恢复原网络。\n"
            : "提示：无法确认 TCP/TLS 备用通道是否仍然连通（需要以管理员身份运行 status），"
              "按未连接报告。\n");
  });

  if (!json) {
    printLine(connected ? "状态：已连接" : "状态：未连接");
    return;
  }

  std::map<std::string, JsonValue> members;
  members.emplace("connected", connected);
  members.emplace("connectedAt", state.ConnectedAt);
  members.emplace("deviceId", state.DeviceID);
  members.emplace("expiresAt", state.ExpiresAt);
  members.emplace("protectionActive", connected && !state.RegionID.empty());
  members.emplace("regionId", state.RegionID);
  members.emplace("transport", state.Transport);
  // Counters are read only while the service runs; a failed read goes into the JSON as
  // statisticsError instead of failing the command.
  if (running) {
    auto stats = tools->Statistics();
    if (stats) {
      members.emplace("hasLatestHandshake", stats->HasLatestHandshake);
      if (stats->HasLatestHandshake) members.emplace("latestHandshake", stats->LatestHandshake);
      members.emplace("receiveBytes", stats->ReceiveBytes);
      members.emplace("sendBytes", stats->SendBytes);
    } else {
      members.emplace("statisticsError", stats.error().Text());
    }
  }
  if (auto err = writeJSONLine(JsonValue::FromMap(std::move(members)), JsonStyle::Compact)) {
    fatal(*err);
  }
}

}  // namespace quelmaris::cli

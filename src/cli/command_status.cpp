#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>

#include "base/flags.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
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

  if (!json) {
    printLine(running ? "状态：已连接" : "状态：未连接");
    return;
  }

  std::map<std::string, JsonValue> members;
  members.emplace("connected", running);
  members.emplace("connectedAt", state.ConnectedAt);
  members.emplace("deviceId", state.DeviceID);
  members.emplace("expiresAt", state.ExpiresAt);
  members.emplace("protectionActive", running && !state.RegionID.empty());
  members.emplace("regionId", state.RegionID);
  members.emplace("transport", state.Transport);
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

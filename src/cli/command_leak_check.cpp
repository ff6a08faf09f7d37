/*
 * Reports as JSON whether the running tunnel's routes and DNS keep traffic inside it, judged from
 * a snapshot of the Windows network state.
 */
#include "cli/commands.h"
#include "cli/connection_records.h"
#include "cli/console.h"
#include "cli/leak_check_snapshot.h"
#include "cli/leak_report.h"
#include "securestore/store.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void leakCheckCommand(const CommandEnv& env, const std::vector<std::string>&) {
  auto tools = wireguard::Locate();
  if (!tools) fatal(tools.error());
  const bool connected = tools->Running();

  ConnectionState state;
  const bool formalConnection =
      env.store.TryLoad(kConnectionRecord, state) && !state.RegionID.empty();

  WindowsNetworkSnapshot snapshot;
  // With no tunnel running, the snapshot is not read and the evaluation gets an empty one.
  if (connected) {
    auto read = readWindowsNetworkSnapshot();
    if (!read) fatal(read.error());
    snapshot = std::move(*read);
  }
  writeJSON(ToJson(evaluateLeakCheck(connected, formalConnection, snapshot)));
}

}  // namespace quelmaris::cli

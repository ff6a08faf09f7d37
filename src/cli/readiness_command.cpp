/*
 * Prints, as JSON, whether a filtering-platform kill switch could start here, given this run's
 * administrator rights.
 */
#include "cli/console.h"
#include "cli/read_only_commands.h"
#include "protection/readiness.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void protectionReadiness(const CommandEnv&, const std::vector<std::string>&) {
  writeJSON(protection::ToJson(protection::Probe(wireguard::IsAdministrator())));
}

}  // namespace quelmaris::cli

/*
 * Prints the kill-switch readiness probe as JSON, telling it whether this terminal runs as
 * administrator.
 */
#include "cli/commands.h"
#include "cli/console.h"
#include "protection/readiness.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void protectionReadinessCommand(const CommandEnv&, const std::vector<std::string>&) {
  writeJSON(protection::ToJson(protection::Probe(wireguard::IsAdministrator())));
}

}  // namespace quelmaris::cli

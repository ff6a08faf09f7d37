/*
 * Prints the version string fixed at build time in build_config.h.
 */
#include "build_config.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace quelmaris::cli {

void versionCommand(const CommandEnv&, const std::vector<std::string>&) {
  printLine(QUELMARIS_VERSION);
}

}  // namespace quelmaris::cli

/*
 * Runs the connect command by passing its arguments to the shared connect in normal mode.
 */
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/connect.h"

namespace quelmaris::cli {

void connectCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  connect(env, args, ConnectMode::Normal);
}

}  // namespace quelmaris::cli

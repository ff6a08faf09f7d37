/*
 * Runs connect-test through the same shared connect flow, in test mode instead.
 */
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/connect.h"

namespace quelmaris::cli {

void connectTestCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  connect(env, args, ConnectMode::Test);
}

}  // namespace quelmaris::cli

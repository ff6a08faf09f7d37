#include <string>
#include <vector>

#include "base/context.h"
#include "cli/commands.h"
#include "cli/relay_helper.h"

namespace quelmaris::cli {

void tcpRelayHelperCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  runTCPRelayHelper(Context::Background(), env.store, args);
}

}  // namespace quelmaris::cli

#include <string>
#include <vector>

#include "cli/command_env.h"
#include "cli/commands.h"
#include "cli/relay_helper_run.h"
#include "sys/interrupt.h"

namespace quelmaris::cli {

void tcpRelayHelperCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  // Without the command deadline, but asked to stop (SIGTERM on POSIX), the helper ends as on
  // its stop file: its route and ready file go with it.
  sys::CancelOnInterrupt(env.interruption);
  runTCPRelayHelper(env.interruption, env.store, args);
}

}  // namespace quelmaris::cli

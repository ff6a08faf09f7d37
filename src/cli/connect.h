#pragma once

#include <string>
#include <vector>

#include "cli/command_env.h"

namespace quelmaris::cli {

// What a successful run leaves behind: a formal connection ("connect"); nothing at all, as a
// harmless test tunnel is taken up and down again ("connect-test"); or a formal connection that
// keeps an unchanged UDP tunnel running and never gives up the allocation in use ("renew").
enum class ConnectMode { Normal, Test, Renewal };

// Brings a tunnel to a gateway of the chosen region up, proves that real traffic passes (over
// the TCP/TLS relay when UDP fails) and records it, as the mode asks. Every failure undoes this
// run's work and ends the process through fatal.
void connect(const CommandEnv& env, const std::vector<std::string>& args, ConnectMode mode);

}  // namespace quelmaris::cli

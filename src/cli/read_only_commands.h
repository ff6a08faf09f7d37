#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quelmaris::cli {

// The commands that only look: none of them writes a store record or changes the tunnel.

// "状态：已连接" / "状态：未连接", or with --json one compact line with the connection record
// and, while the tunnel runs, its traffic counters.
void status(const CommandEnv& env, const std::vector<std::string>& args);
// Four tagged check lines; exit status 1 when the control plane or WireGuard fails.
void doctor(const CommandEnv& env, const std::vector<std::string>& args);
// The diagnostics report as indented JSON, without secrets and with the e-mail masked.
void diagnostics(const CommandEnv& env, const std::vector<std::string>& args);
// Whether default routes and DNS of the tunnel interface keep traffic inside the tunnel.
void leakCheck(const CommandEnv& env, const std::vector<std::string>& args);
// Whether a filtering-platform kill switch could be started here, as indented JSON.
void protectionReadiness(const CommandEnv& env, const std::vector<std::string>& args);
// Offline check of the record store and the configuration renderer in a temporary directory.
void selfTest(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace quelmaris::cli

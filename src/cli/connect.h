#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quelmaris::cli {

// Brings a tunnel to a gateway of the chosen region up, proves that real traffic passes (over
// the TCP/TLS relay when UDP fails) and records it. `testMode` takes a harmless test tunnel up
// and down again; `renewal` keeps an unchanged UDP tunnel and never revokes the allocation in
// use. Every failure undoes this run's work and ends the process through fatal.
void connect(const CommandEnv& env, const std::vector<std::string>& args, bool testMode,
             bool renewal);

// The commands "connect" and "connect-test".
void connectCommand(const CommandEnv& env, const std::vector<std::string>& args);
void connectTestCommand(const CommandEnv& env, const std::vector<std::string>& args);

// The command "renew": a fresh configuration for the region of the current formal connection.
void renew(const CommandEnv& env, const std::vector<std::string>& args);

// The list with every "0.0.0.0/0" replaced by "0.0.0.0/1", "128.0.0.0/1" and every "::/0" by
// "::/1", "8000::/1" (entries compared with surrounding white space ignored); the same
// addresses without a default route, which the relay's own connection needs.
std::vector<std::string> splitDefaultRoutes(const std::vector<std::string>& list);

}  // namespace quelmaris::cli

#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quelmaris::cli {

// The command "disconnect": removes the tunnel, then revokes the allocation, stops the relay
// helper, removes the owned bypass route and forgets the connection, each as far as it goes.
void disconnect(const CommandEnv& env, const std::vector<std::string>& args);

// The command "heartbeat": tells the control plane the device is online and, while the formal
// tunnel runs, extends and stores the configuration's expiry; answers with JSON.
void heartbeat(const CommandEnv& env, const std::vector<std::string>& args);

// The command "server-test": issues a configuration for this device without a local tunnel,
// waits for the gateways to pick it up and revokes it again.
void serverTest(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace quelmaris::cli

#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// The command "tcp-relay-helper": runs the relay under `ctx` with the stored session's token.
// Once the relay has been connected, every ending other than its stop file or the end of `ctx`
// brings it back after a wait (1 s doubling up to 30 s), on the same local UDP port, with the
// session read again, until it is told to stop or the tunnel service it serves is gone. A relay
// that fails before it ever connected ends the process through fatal, as does a session that is
// unusable from the start.
void runTCPRelayHelper(const Context& ctx, const securestore::Store& store,
                       const std::vector<std::string>& args);

}  // namespace quelmaris::cli

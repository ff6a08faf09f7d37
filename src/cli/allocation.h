#pragma once

#include <string_view>

#include "base/error.h"

namespace quelmaris::controlplane {
class Client;
}

namespace quelmaris::cli {

// Releases the device's tunnel allocation at the control plane under a fresh 15-second deadline
// of its own, never the command's: it runs while undoing or tearing down, when the command's
// time may be spent, and an allocation left behind stays until the gateway lets it expire.
Status revokeAllocation(const controlplane::Client& client, std::string_view token,
                        std::string_view deviceID);

}  // namespace quelmaris::cli

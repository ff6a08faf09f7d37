/*
 * Releases a device's tunnel allocation through the control plane client, under a fresh
 * fifteen-second deadline from the background context.
 */
#include "cli/allocation.h"

#include <chrono>

#include "base/context.h"
#include "controlplane/client.h"

namespace quelmaris::cli {

Status revokeAllocation(const controlplane::Client& client, std::string_view token,
                        std::string_view deviceID) {
  constexpr std::chrono::seconds kRevokeWait{15};
  return client.RevokeTunnel(Context::Background().WithTimeout(kRevokeWait), token, deviceID);
}

}  // namespace quelmaris::cli

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "controlplane/records.h"

namespace quelmaris::controlplane {
class Client;
}

namespace quelmaris::cli {

// Where a tunnel is to go and what this machine measured on the way there, as connect,
// connect-test and server-test take them from their command lines.
struct TunnelRequest {
  std::string region;
  std::string route;  // empty: the control plane chooses
  std::int64_t entryLatencyMs = 0;
  std::int64_t entryJitterMs = 0;
  double entryPacketLossPercent = 0;
  std::int64_t estimatedPathLatencyMs = 0;

  // Registers "region", "route" and the four measurements, in that order.
  void AddFlags(FlagSet& flags);
  // Issues a configuration for the device with the region and route trimmed.
  Result<controlplane::TunnelConfiguration> Issue(const Context& ctx,
                                                  const controlplane::Client& client,
                                                  std::string_view token,
                                                  std::string_view deviceID) const;
};

}  // namespace quelmaris::cli

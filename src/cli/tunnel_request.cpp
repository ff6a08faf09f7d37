/*
 * Binds a TunnelRequest's fields to command-line flags and hands them to the control-plane client
 * to issue a tunnel configuration. AddFlags must be called before the flags are parsed, so that
 * the fields hold the parsed values when Issue runs.
 */
#include "cli/tunnel_request.h"

#include "base/strings.h"
#include "controlplane/client.h"

namespace quelmaris::cli {

void TunnelRequest::AddFlags(FlagSet& flags) {
  // Without --region the request goes to "sg-central". The measurement flags default to 0, which
  // the client treats as unmeasured and leaves out of the body.
  flags.String("region", &region, "sg-central", "VPN 地区 ID");
  flags.String("route", &route, "", "VPN 中转线路 ID");
  flags.Int("entry-latency-ms", &entryLatencyMs, 0, "本机到所选中转入口的实测延迟");
  flags.Int("entry-jitter-ms", &entryJitterMs, 0, "本机到所选中转入口的抖动");
  flags.Float("entry-packet-loss-percent", &entryPacketLossPercent, 0,
              "本机到所选中转入口的丢包率");
  flags.Int("estimated-path-latency-ms", &estimatedPathLatencyMs, 0, "预计完整链路延迟");
}

Result<controlplane::TunnelConfiguration> TunnelRequest::Issue(const Context& ctx,
                                                               const controlplane::Client& client,
                                                               std::string_view token,
                                                               std::string_view deviceID) const {
  // The route is trimmed here and again inside IssueTunnelWithMetrics; trimming a second time
  // changes nothing.
  return client.IssueTunnelWithMetrics(ctx, token, deviceID, TrimSpace(region), TrimSpace(route),
                                       entryLatencyMs, entryJitterMs, entryPacketLossPercent,
                                       estimatedPathLatencyMs);
}

}  // namespace quelmaris::cli

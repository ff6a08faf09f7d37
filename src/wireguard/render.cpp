/*
 * Validates a Config, then writes its [Interface] and [Peer] sections line by line into a
 * SecretBytes buffer. The check runs first, and Render writes nothing unless it passes. List
 * values are joined with ", ", and the MTU and DNS lines appear only when set.
 */
#include <string>
#include <vector>

#include "base/strings.h"
#include "wireguard/config.h"
#include "wireguard/ip_text.h"

namespace quelmaris::wireguard {
namespace {

void appendJoined(SecretBytes& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.Append(", ");
    out.Append(items[i]);
  }
}

void appendLine(SecretBytes& out, std::string_view key, std::string_view value) {
  out.Append(key);
  out.Append(" = ");
  out.Append(value);
  out.Append("\n");
}

Status check(const Config& c) {
  if (auto err = validateKey(c.PrivateKey.view())) return Error::Wrap("私钥无效", std::move(*err));
  if (auto err = validateKey(c.PeerPublicKey)) return Error::Wrap("网关公钥无效", std::move(*err));
  if (c.Addresses.empty() || c.AllowedIPs.empty()) return Error("隧道地址和路由不能为空");
  // Addresses and AllowedIPs share one prefix check, which allows no zone; DNS entries may carry
  // one.
  for (const auto* list : {&c.Addresses, &c.AllowedIPs}) {
    for (const auto& prefix : *list) {
      if (!isIPPrefix(prefix)) return Error("隧道网络无效: " + Quote(prefix));
    }
  }
  for (const auto& server : c.DNS) {
    if (!isIPAddress(server, true)) return Error("DNS 地址无效: " + Quote(server));
  }
  auto split = splitEndpoint(c.Endpoint);
  // The host needs only to be non-empty and free of line breaks; any other host text, names
  // included, passes.
  if (!split || split->host.empty() ||
      split->host.find_first_of("\r\n") != std::string_view::npos) {
    return Error("网关端点无效");
  }
  if (!parseEndpointPort(split->port)) return Error("网关端口无效");
  // Unsigned comparisons, so that every negative value is out of range as well.
  if (static_cast<std::uint64_t>(c.PersistentKeepalive) > 65535) {
    return Error("Keepalive 参数无效");
  }
  // Unsigned wrap lets one comparison cover both ends: 500 - 576 wraps near 2^64, above 8424, and
  // 9001 gives 8425; only 576..9000 pass.
  if (c.MTU != 0 && static_cast<std::uint64_t>(c.MTU) - 576u > 9000u - 576u) {
    return Error("MTU must be between 576 and 9000");
  }
  return std::nullopt;
}

}  // namespace

Result<SecretBytes> Render(const Config& config) {
  if (auto err = check(config)) return Fail(std::move(*err));
  SecretBytes out;
  out.Append("[Interface]\n");
  appendLine(out, "PrivateKey", config.PrivateKey.view());
  out.Append("Address = ");
  appendJoined(out, config.Addresses);
  out.Append("\n");
  // After the check, MTU > 0 is the same as MTU != 0, because negative values were rejected.
  if (config.MTU > 0) appendLine(out, "MTU", std::to_string(config.MTU));
  if (!config.DNS.empty()) {
    out.Append("DNS = ");
    appendJoined(out, config.DNS);
    out.Append("\n");
  }
  // The leading newline leaves a blank line between the two sections.
  out.Append("\n[Peer]\n");
  appendLine(out, "PublicKey", config.PeerPublicKey);
  appendLine(out, "Endpoint", config.Endpoint);
  out.Append("AllowedIPs = ");
  appendJoined(out, config.AllowedIPs);
  out.Append("\n");
  // Unlike MTU, the keepalive line is always written, 0 included.
  appendLine(out, "PersistentKeepalive", std::to_string(config.PersistentKeepalive));
  return out;
}

}  // namespace quelmaris::wireguard

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace quelmaris::wireguard {

// The values of one issued tunnel configuration. Every value is written exactly as given.
struct Config {
  SecretBytes PrivateKey;                // Base64 text of 32 bytes
  std::vector<std::string> Addresses;    // interface addresses, CIDR prefixes
  std::vector<std::string> DNS;          // DNS server addresses; may be empty
  std::int64_t MTU = 0;                  // 0: no MTU line
  std::string PeerPublicKey;             // Base64 text of 32 bytes
  std::string Endpoint;                  // host:port, an IPv6 host in brackets
  std::vector<std::string> AllowedIPs;   // CIDR prefixes routed into the tunnel
  std::int64_t PersistentKeepalive = 0;  // seconds; 0 is written as 0
};

// Checks every value, then writes the configuration text in its one fixed layout. The same
// Config always gives the same bytes. On error nothing is returned.
Result<SecretBytes> Render(const Config& config);

// Empty when `key` is standard, padded Base64 of exactly 32 bytes; otherwise
// "WireGuard 密钥包含非法字符" (a line break anywhere) or "WireGuard 密钥格式无效".
Status validateKey(std::string_view key);

}  // namespace quelmaris::wireguard

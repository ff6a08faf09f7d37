#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quelmaris::cli {

// The device's WireGuard key pair and its id at the control plane; stored as "identity".
struct Identity {
  SecretBytes PrivateKey;
  std::string PublicKey;
  std::string DeviceID;  // omitted when empty
};

// The formal connection that is currently set up; stored as "connection".
struct ConnectionState {
  std::string RegionID;
  std::string DeviceID;
  std::string ConfigurationID;  // omitted when empty
  Time ConnectedAt;
  Time ExpiresAt;
  std::string ConfigurationDigest;   // omitted when empty
  std::string Transport;             // "udp" or "tcp_tls"; omitted when empty
  std::int64_t TCPRelayPID = 0;      // omitted when 0
  std::string TCPRelayStopFile;      // omitted when empty
  std::string ControlPlaneBypassIP;  // omitted when empty
};

inline constexpr const char* kIdentityRecord = "identity";
inline constexpr const char* kConnectionRecord = "connection";

JsonValue ToJson(const Identity& value);
JsonValue ToJson(const ConnectionState& value);
// Members missing from the JSON (or null) leave the destination's fields as they are.
Status FromJson(const nlohmann::json& json, Identity& out);
Status FromJson(const nlohmann::json& json, ConnectionState& out);

}  // namespace quelmaris::cli

#pragma once

// The state of one run of connect, shared by the flow (connect.cpp) and its data-plane stage
// (connect_data_plane.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "cli/commands.h"
#include "cli/relay_helper.h"
#include "controlplane/records.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

struct ConnectRun {
  explicit ConnectRun(const CommandEnv& commandEnv) : env(commandEnv) {}

  const CommandEnv& env;
  bool testMode = false;
  bool renewal = false;
  bool forceTCPFallback = false;

  wireguard::Tools tools;
  std::string accessToken;
  SecretBytes privateKey;
  std::string deviceID;
  controlplane::TunnelConfiguration cfg;
  std::vector<std::string> dns;         // the mode's DNS list
  std::vector<std::string> allowedIPs;  // the mode's allowed-IP list
  std::string ownedBypassIP;            // the control-plane route this run may remove
  std::string runtimeDir;

  // Releases the allocation at the control plane (never in renewal mode); never fails.
  void revokeIssuedTunnel() const;
  // Removes the control-plane bypass route when this run owns it; a second call does nothing.
  void removeOwnedBypassRoute();
  Result<SecretBytes> renderTunnelConfig(std::string_view endpoint,
                                         const std::vector<std::string>& allowed) const;
  // Tells the control plane how the route fared; a failure is only a warning.
  void reportDataPlaneResult(std::string_view result, std::string_view transport) const;
};

// What the data-plane stage hands back to the flow.
struct DataPlaneOutcome {
  std::string transport;  // "udp" or "tcp_tls"
  SecretBytes configText;
  std::string digest;
  tcpRelayProcess relay;      // PID 0 without relay
  bool connectivity = false;  // the check through the final tunnel ran and passed
};

// Proves the installed UDP tunnel and falls back to the relay when it fails. Every failure
// cleans up in the fixed order and ends the process through fatal.
DataPlaneOutcome verifyDataPlane(ConnectRun& run, SecretBytes udpText, std::string udpDigest);

}  // namespace quelmaris::cli

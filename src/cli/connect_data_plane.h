#pragma once

#include <string>
#include <vector>

#include "base/secret.h"

namespace quelmaris::cli {

struct ConnectRun;

// What the data-plane stage hands back to the flow; the relay helper stays in the run.
struct DataPlaneOutcome {
  std::string transport;  // "udp" or "tcp_tls"
  SecretBytes configText;
  std::string digest;
  bool connectivity = false;  // the check through the final tunnel ran and passed
};

// Proves the installed UDP tunnel (the top of the run's stack) and falls back to the relay when
// it fails. Every failure unwinds the run's stack and ends the process through fatal.
DataPlaneOutcome verifyDataPlane(ConnectRun& run, SecretBytes udpText, std::string udpDigest);

// The list with every "0.0.0.0/0" replaced by "0.0.0.0/1", "128.0.0.0/1" and every "::/0" by
// "::/1", "8000::/1" (entries compared with surrounding white space ignored); the same
// addresses without a default route, which the relay's own connection needs.
std::vector<std::string> splitDefaultRoutes(const std::vector<std::string>& list);

}  // namespace quelmaris::cli

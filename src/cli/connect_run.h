#pragma once

// The state of one run of connect, shared by the flow (connect.cpp) and its data-plane stage
// (connect_data_plane.cpp), with the stack of what the run holds and the way a failed run ends.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "cli/acquisitions.h"
#include "cli/command_env.h"
#include "cli/connect.h"
#include "cli/relay_helper.h"
#include "controlplane/records.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

struct ConnectRun {
  ConnectRun(const CommandEnv& commandEnv, ConnectMode runMode, wireguard::Tools runTools,
             std::string runRuntimeDir);

  const CommandEnv& env;
  const ConnectMode mode;
  bool forceTCPFallback = false;

  const wireguard::Tools tools;
  const std::string runtimeDir;
  // Everything the run made, in order; undone last first on failure and interruption, and
  // what the next command undoes when the run is killed.
  AcquisitionStack stack;
  SecretBytes accessToken;
  SecretBytes privateKey;
  std::string deviceID;
  controlplane::TunnelConfiguration cfg;
  std::vector<std::string> dns;         // the mode's DNS list
  std::vector<std::string> allowedIPs;  // the mode's allowed-IP list
  std::string ownedBypassIP;            // the control-plane route this run may remove
  bool previousRecorded = false;        // a "connection" record was there before the run
  TCPRelayProcess relay;                // PID 0 until the data-plane stage starts a helper
  bool udpHandshake = false;            // the UDP tunnel's gateway answered

  bool testMode() const noexcept { return mode == ConnectMode::Test; }
  bool renewal() const noexcept { return mode == ConnectMode::Renewal; }

  // Pushes what the next step makes; a record that cannot be written fails the run first.
  void acquire(Acquisition acquisition);
  // About to take down the tunnel or helper of the connection recorded before this run.
  void replacingPrevious();
  // Undoes everything the run holds. When that took the previous connection's tunnel down, its
  // record goes too, so that no record names a connection that no longer exists.
  void undo();
  // Undoes, then ends the process through fatal with `err`, saying first when the previous
  // connection went with this run.
  [[noreturn]] void fail(const Error& err);

  Result<SecretBytes> renderTunnelConfig(std::string_view endpoint,
                                         const std::vector<std::string>& allowed) const;
  // Tells the control plane how the route fared; a failure is only a warning.
  void reportDataPlaneResult(std::string_view result, std::string_view transport) const;

 private:
  bool previousDropped_ = false;
};

}  // namespace quelmaris::cli

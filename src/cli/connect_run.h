#pragma once

// The state of one run of connect, shared by the flow (connect.cpp) and its data-plane stage
// (connect_data_plane.cpp), and the steps that undo a run's work when it fails.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "cli/command_env.h"
#include "cli/connect.h"
#include "cli/relay_helper.h"
#include "controlplane/records.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

// One step that undoes part of a failed run. A failure names its steps; they always run in the
// order declared here, whatever order they are named in: the key and the tunnel first and the
// control plane's calls last, since after a console close the system ends the process within
// seconds and the network is the slowest. None of them reports a failure of its own.
enum class Undo {
  Tunnel,             // uninstall the tunnel, whatever is installed
  RelayHelper,        // stop the relay helper this run started (nothing when none)
  BypassRoute,        // remove the control-plane bypass route when this run owns it
  Allocation,         // release the allocation at the control plane (never in renewal mode)
  ReportUDPFailure,   // tell the control plane UDP failed, when its gateway did answer
  ReportRelayFailure  // tell the control plane the relay tunnel failed
};

struct ConnectRun {
  ConnectRun(const CommandEnv& commandEnv, ConnectMode runMode) : env(commandEnv), mode(runMode) {}

  const CommandEnv& env;
  const ConnectMode mode;
  bool forceTCPFallback = false;

  wireguard::Tools tools;
  SecretBytes accessToken;
  SecretBytes privateKey;
  std::string deviceID;
  controlplane::TunnelConfiguration cfg;
  std::vector<std::string> dns;         // the mode's DNS list
  std::vector<std::string> allowedIPs;  // the mode's allowed-IP list
  std::string ownedBypassIP;            // the control-plane route this run may remove
  std::string runtimeDir;
  TCPRelayProcess relay;      // PID 0 until the data-plane stage starts a helper
  bool udpHandshake = false;  // the UDP tunnel's gateway answered

  bool testMode() const noexcept { return mode == ConnectMode::Test; }
  bool renewal() const noexcept { return mode == ConnectMode::Renewal; }

  // Runs the steps named, in the order of their declaration.
  void undo(std::initializer_list<Undo> steps);
  // Runs the steps, then ends the process through fatal with `err`.
  [[noreturn]] void fail(std::initializer_list<Undo> steps, const Error& err);

  Result<SecretBytes> renderTunnelConfig(std::string_view endpoint,
                                         const std::vector<std::string>& allowed) const;
  // Tells the control plane how the route fared; a failure is only a warning.
  void reportDataPlaneResult(std::string_view result, std::string_view transport) const;

 private:
  void undoStep(Undo step);
};

}  // namespace quelmaris::cli

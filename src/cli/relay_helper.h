#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/connection_records.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// A started relay helper process.
struct tcpRelayProcess {
  std::int64_t PID = 0;       // 0 or less: no helper runs
  std::string ListenAddress;  // "127.0.0.1:<port>", WireGuard's peer endpoint
  std::string StopFile;       // full path; its appearance ends the helper
  std::string ReadyFile;      // full path; written by the helper once the relay is connected
};

// The configuration id with every character that is not an ASCII letter or digit replaced by
// one "-"; names the helper's ready and stop files.
std::string tcpRelayFileKey(std::string_view configurationID);

// Starts this executable detached as "tcp-relay-helper" for `relayURL` on a free loopback port
// and waits up to 15 seconds for its ready file. The access token never goes on the helper's
// command line: the helper reads the session from the store itself.
Result<tcpRelayProcess> startTCPRelay(const securestore::Store& store, std::string_view relayURL,
                                      std::string_view configurationID);
// The same with the helper program given explicitly (tests run the built program).
Result<tcpRelayProcess> startTCPRelay(const securestore::Store& store, std::string_view relayURL,
                                      std::string_view configurationID,
                                      const std::string& helperProgram);

// Asks the helper to end through its stop file, and after 900 ms cuts it off when it still
// runs. A process is only ever terminated while it is still that helper: `helperProgram` run
// as "tcp-relay-helper" with the same stop file, never a process that took over the id.
// Never fails; PID 0 or less does nothing.
void stopTCPRelayProcess(const tcpRelayProcess& process);
void stopTCPRelayProcess(const tcpRelayProcess& process, const std::string& helperProgram);

// Stops the helper recorded in a connection state.
void stopTCPRelay(const ConnectionState& state);

// The command "tcp-relay-helper": runs the relay under `ctx` with the stored session's token;
// ends the process through fatal on failure.
void runTCPRelayHelper(const Context& ctx, const securestore::Store& store,
                       const std::vector<std::string>& args);

}  // namespace quelmaris::cli

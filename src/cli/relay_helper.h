#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/connection_records.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// A started relay helper process.
struct TCPRelayProcess {
  std::int64_t PID = 0;       // 0 or less: no helper runs
  std::string ListenAddress;  // "127.0.0.1:<port>", WireGuard's peer endpoint
  std::string StopFile;       // full path; its appearance ends the helper
  std::string ReadyFile;      // full path; written by the helper once the relay is connected
};

// The configuration id with every character that is not an ASCII letter or digit replaced by
// one "-"; names the helper's ready and stop files.
std::string tcpRelayFileKey(std::string_view configurationID);

// Starts this executable detached as "tcp-relay-helper" for `relayURL`, listening on
// "127.0.0.1:0", and waits up to 15 seconds for its ready file, or until `ctx` ends (the helper
// is then stopped and the error is the context's). The ready file's address, a port on
// 127.0.0.1, is the record's ListenAddress: the port the helper's own socket holds. The access
// token never goes on the helper's command line: the helper reads the session from the store
// itself. Its files live in the store's private runtime folder (sys::PrivateDirectory).
// `started`, when given, learns the helper's process id as soon as it runs, before the ready
// wait, so that a starter killed during the wait leaves a record of it.
Result<TCPRelayProcess> startTCPRelay(const Context& ctx, const securestore::Store& store,
                                      std::string_view relayURL, std::string_view configurationID,
                                      const std::function<void(std::int64_t)>& started = {});
// The same with the helper program given explicitly (tests run the built program).
Result<TCPRelayProcess> startTCPRelay(const Context& ctx, const securestore::Store& store,
                                      std::string_view relayURL, std::string_view configurationID,
                                      const std::string& helperProgram,
                                      const std::function<void(std::int64_t)>& started = {});

// Asks the helper to end through its stop file, and after 900 ms cuts it off when it still
// runs. A process is only ever asked or terminated while it is still that helper: `helperProgram`
// run as "tcp-relay-helper" with the same stop file, never a process that took over the id; one
// handle serves every check and the termination. Only a stop and ready file where a starter of
// this store puts them (its runtime folder, "tcp-relay-" + key + ".stop" or ".ready") count.
// With any other stop file in the record, or none, nothing is stopped, written, removed or
// waited for, and the result is false; otherwise true. The stop file is made new only once the
// helper was recognised, and both are removed only as regular files there. PID 0 or less does
// nothing and gives true.
bool stopTCPRelayProcess(const securestore::Store& store, const TCPRelayProcess& process);
bool stopTCPRelayProcess(const securestore::Store& store, const TCPRelayProcess& process,
                         const std::string& helperProgram);

// Stops the helper recorded in a connection state; false as above when its stop file is not one
// of ours.
bool stopTCPRelay(const securestore::Store& store, const ConnectionState& state);

// stopTCPRelay for a command: a record whose stop file is not one of ours gets one "提示：" line
// on standard error, and the command goes on.
void stopRecordedTCPRelay(const securestore::Store& store, const ConnectionState& state);

// Whether a connection through the relay helper still carries traffic.
enum class RelayHealth {
  Up,       // the recorded helper runs and its relay is connected
  Down,     // the helper is gone, is not ours, or its relay is not connected
  Unknown,  // this run cannot look: only elevated runs reach the helper and its folder
};

// Up for a connection state whose transport is not the relay ("tcp_tls"); otherwise Up when the
// recorded helper is still that helper (recognised as stopTCPRelayProcess recognises it, by its
// stop file, which must be one of ours) and its ready file, rebuilt from the stop file's key, is
// there.
RelayHealth checkRecordedTCPRelay(const securestore::Store& store, const ConnectionState& state);

}  // namespace quelmaris::cli

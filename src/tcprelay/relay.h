#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

// What the relay is started with.
struct Options {
  std::string URL;            // "wss://..." (or "ws://" for a relay on this machine)
  SecretBytes Token;          // bearer token for the relay server
  std::string ListenAddress;  // local UDP address; blank means "127.0.0.1:0"
  std::string ReadyFile;      // written once the relay is connected
  std::string StopFile;       // its appearance ends the relay; blank means not watched
};

// Carries WireGuard's UDP datagrams as binary WebSocket messages until `ctx` ends, the stop
// file appears, or the connection or socket fails. Returns nothing for the clean endings.
Status Run(const Context& ctx, const Options& options);

// Within the module and its tests.

// The routing side of the relay, replaceable so the relay runs without touching the
// machine's routing table.
struct RelayRouting {
  std::function<Result<IPv4Address>(const Context& ctx, std::string_view host)> resolve;
  // Returns the action that removes the route again when this call added it.
  std::function<Result<std::function<void()>>(const IPv4Address& ip)> ensureRoute;
};

// Run with the given routing; Run is this with the bypass routes of the machine.
Status runRelay(const Context& ctx, const Options& options, const RelayRouting& routing);

}  // namespace quelmaris::tcprelay

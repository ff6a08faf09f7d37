#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// What a caller that runs the relay again after it ended keeps from one run to the next: the
// bound local UDP socket, so that the tunnel's endpoint never changes and no other program can
// take its port meanwhile, and the event loop that socket belongs to. Empty until a run bound it.
class KeptLocalSocket {
 public:
  KeptLocalSocket();
  KeptLocalSocket(KeptLocalSocket&&) noexcept;
  KeptLocalSocket& operator=(KeptLocalSocket&&) noexcept;
  ~KeptLocalSocket();

  // The bound address, once a run bound it.
  std::optional<UDPAddress> Address() const;

  struct State;

 private:
  friend struct KeptAccess;
  std::unique_ptr<State> state_;
};

// How a run on a kept socket ended, beside its result.
struct RunEnding {
  bool connected = false;  // the ready file was written
  bool stopped = false;    // the stop file appeared or `ctx` ended
};

// Run, keeping the local socket in `kept`: the first run binds ListenAddress as Run does and
// leaves the socket there; later runs use it, whatever ListenAddress says. The datagrams that
// arrived while no relay was connected are dropped, never forwarded late. `connected` runs once
// the ready file was written.
Status RunKept(const Context& ctx, const Options& options, KeptLocalSocket& kept, RunEnding& ending,
               const std::function<void()>& connected);

// Within the module and its tests.

// The routing side of the relay, replaceable so the relay runs without touching the
// machine's routing table.
struct RelayRouting {
  std::function<Result<IPv4Address>(const Context& ctx, std::string_view host)> resolve;
  // Returns the action that removes the route again when this call added it.
  std::function<Result<std::function<void()>>(const IPv4Address& ip)> ensureRoute;
};

// Run with the given routing; Run is this with the bypass routes of the machine. With `kept`,
// as RunKept.
Status runRelay(const Context& ctx, const Options& options, const RelayRouting& routing);
Status runRelay(const Context& ctx, const Options& options, const RelayRouting& routing,
                KeptLocalSocket* kept, RunEnding* ending, const std::function<void()>* connected);

}  // namespace quelmaris::tcprelay

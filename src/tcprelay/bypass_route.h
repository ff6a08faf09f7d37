#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

// A host route that keeps a server's traffic on the physical network while the tunnel is up.
struct BypassRouteAddress {
  std::string Address;   // the server's IPv4 address, dotted decimal
  bool Created = false;  // true when this call added the route; false when one existed
};

// Resolves `host` (surrounding white space ignored) to its first IPv4 address and makes sure a
// host route for it goes through the best physical default route. The caller owns the route
// only when Created is true and removes it with RemoveBypassRoute.
Result<BypassRouteAddress> EnsureBypassRoute(const Context& ctx, std::string_view host);

// What RemoveBypassRoute did with the host routes for the address.
enum class BypassRemoval {
  Removed,      // the one that goes where ours would go now is gone, if there was one
  KeptNotOurs,  // one with another next hop or interface, or any while there is no physical
                // default route, was left where it is
};

// Removes the IPv4 host route for `address` (IPv4 text, or an IPv4-mapped IPv6 text) that has
// the next hop and interface a bypass route gets now (the best physical default route's); any
// other host route for it stays.
Result<BypassRemoval> RemoveBypassRoute(std::string_view address);

// Within the module and its tests: the steps under EnsureBypassRoute, which the relay also
// takes for its own server.

// The first IPv4 address of `host` in the resolver's order; an IP literal yields itself.
Result<IPv4Address> resolveIPv4(const Context& ctx, std::string_view host);

struct BypassRoute {
  std::function<void()> cleanup;  // removes the route only when `created`; never fails
  bool created = false;
};

// Adds a host route for `ip` through the physical network unless one exists.
Result<BypassRoute> ensurePhysicalHostRoute(std::span<const std::uint8_t> ip);

}  // namespace quelmaris::tcprelay

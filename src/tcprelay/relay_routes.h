#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tcprelay/relay_socket.h"

namespace quelmaris::tcprelay {

// Defined with the bypass routes.

// The first IPv4 address of `host` in the resolver's order; an IP literal yields itself.
Result<IPv4Address> resolveIPv4(const Context& ctx, std::string_view host);

struct BypassRoute {
  std::function<void()> cleanup;  // removes the route only when `created`; never fails
  bool created = false;
};

// Adds a host route for `ip` through the physical network unless one exists: the step under
// the relay's route to its server and under EnsureBypassRoute (bypass_route.h).
Result<BypassRoute> ensurePhysicalHostRoute(std::span<const std::uint8_t> ip);

}  // namespace quelmaris::tcprelay

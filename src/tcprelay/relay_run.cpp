/*
 * Run supplies runRelay with the machine's own routing: names resolve through resolveIPv4, and
 * each server address gets a physical host route whose cleanup becomes the removal action.
 */
#include "tcprelay/relay.h"
#include "tcprelay/relay_routes.h"

namespace quelmaris::tcprelay {

Status Run(const Context& ctx, const Options& options) {
  RelayRouting routing;
  routing.resolve = [](const Context& resolveCtx, std::string_view host) {
    return resolveIPv4(resolveCtx, host);
  };
  routing.ensureRoute = [](const IPv4Address& ip) -> Result<std::function<void()>> {
    auto route = ensurePhysicalHostRoute(ip);
    // A route failure is passed back as this lambda's error, keeping its original Error.
    if (!route) return Fail(std::move(route.error()));
    // The returned cleanup removes the route only when this call created it, so a route that
    // already existed stays.
    return std::move(route->cleanup);
  };
  return runRelay(ctx, options, routing);
}

}  // namespace quelmaris::tcprelay

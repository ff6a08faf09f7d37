/*
 * Builds the sandbox world in a fixed order. The members come up in declaration order, so the
 * relay can use the CA's leaf and the gateway's address. Then the fake tools get their scenario
 * and the control plane its answers. ApplyTo turns the finished world into the environment that a
 * program under test runs in.
 */
#include <nlohmann/json.hpp>

#include "support/sandbox_world.h"

namespace quelmaris::testsupport {

SandboxWorld::SandboxWorld()
    : relay_(RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile, kToken,
                                gateway_.Address()}),
      sites_(ca_, {"www.bing.com", "www.apple.com"}) {
  tools_.InstallSystemTools();
  tools_.InstallWireGuard();
  tools_.Scenario()["wg"] = {{"probeEndpoint", true}};
  // What Windows shows while the formal tunnel carries the default routes and DNS.
  tools_.Scenario()["networkSnapshot"] = nlohmann::json::parse(R"({
    "routes": [
      {"DestinationPrefix": "0.0.0.0/0", "InterfaceAlias": "QuelmarisVPN", "NextHop": "0.0.0.0",
       "RouteMetric": 0},
      {"DestinationPrefix": "::/0", "InterfaceAlias": "QuelmarisVPN", "NextHop": "::",
       "RouteMetric": 0}],
    "dns": [{"InterfaceAlias": "QuelmarisVPN", "AddressFamily": 2,
             "ServerAddresses": ["1.1.1.1"]}]})");
  // The scenario file is written only here, after every edit above it; the tools do not see later
  // edits until the file is written again.
  tools_.WriteScenario();
  controlPlane_.Configure([&](FakeScenario& s) {
    s.accessToken = kToken;
    s.peerEndpoint = gateway_.Address();
    s.tcpFallbackURL = RelayURL();
    s.tunnelDNS = "1.1.1.1";
  });
}

void SandboxWorld::ApplyTo(Environment& env) const {
  tools_.ApplyTo(env);
  env.Set("QUELMARIS_API_URL", APIURL());
  env.Set("SSL_CERT_FILE", ca_.CACertFile());
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.Set(name, sites_.ProxyURL());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, "127.0.0.1,localhost");
  for (const char* name : {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) env.Unset(name);
}

}  // namespace quelmaris::testsupport

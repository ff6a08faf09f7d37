// A sandbox world for the local demo, on 127.0.0.1 only: the fake control plane, a UDP echo
// gateway behind a real relay server, the connectivity-check sites behind a local proxy, all
// with a test CA made for this run, and the fake WireGuard and Windows tools in a temporary
// folder. Writes the environment the program needs as shell "export" lines to the file named
// by its argument, then serves until SIGINT, SIGTERM or the end of standard input, and removes
// everything it made on the way out.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/connectivity_sites.h"
#include "support/fake_control_plane.h"
#include "support/fake_tools.h"
#include "support/relay_server.h"
#include "support/run_program.h"
#include "support/server_program_posix.h"
#include "support/test_ca.h"

namespace {

using namespace quelmaris::testsupport;

constexpr const char* kToken = "demo-token-7c41e2";

// Until a stop signal arrives or standard input ends (the demo script keeps a pipe open).
void waitForStop(const sigset_t& stopSignals) {
  for (;;) {
    timespec tick{0, 200'000'000};
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return;
    }
  }
}

int run(const std::string& envFile, const sigset_t& stopSignals) {
  TestCA ca;
  FakeControlPlane controlPlane(ca);
  EchoGateway gateway;
  RelayServer relay(
      RelayServerOptions{true, ca.Leaf().certFile, ca.Leaf().keyFile, kToken, gateway.Address()});
  ConnectivitySites sites(ca, {"www.bing.com", "www.apple.com"});
  FakeWorld world;
  world.InstallSystemTools();
  world.InstallWireGuard();
  // The fake tunnel reports a handshake only when its endpoint really answers over UDP.
  world.Scenario()["wg"] = {{"probeEndpoint", true}};
  // What Windows shows while the formal tunnel carries the default routes and DNS.
  world.Scenario()["networkSnapshot"] = nlohmann::json::parse(R"({
    "routes": [
      {"DestinationPrefix": "0.0.0.0/0", "InterfaceAlias": "QuelmarisVPN", "NextHop": "0.0.0.0",
       "RouteMetric": 0},
      {"DestinationPrefix": "::/0", "InterfaceAlias": "QuelmarisVPN", "NextHop": "::",
       "RouteMetric": 0}],
    "dns": [{"InterfaceAlias": "QuelmarisVPN", "AddressFamily": 2,
             "ServerAddresses": ["1.1.1.1"]}]})");
  world.WriteScenario();
  controlPlane.Configure([&](FakeScenario& s) {
    s.accessToken = kToken;
    s.peerEndpoint = gateway.Address();
    s.tcpFallbackURL = relay.URL();
    s.tunnelDNS = "1.1.1.1";
  });

  auto env = Environment::Empty();
  world.ApplyTo(env);
  // The fake system tools come first; everything else the caller can reach stays reachable.
  const char* path = std::getenv("PATH");
  env.Set("PATH", world.BinDir() +
                      (path != nullptr && *path != '\0' ? std::string(":") + path : std::string()));
  env.Set("QUELMARIS_API_URL", controlPlane.URL());
  env.Set("SSL_CERT_FILE", ca.CACertFile());
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.Set(name, sites.ProxyURL());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, "127.0.0.1,localhost");
  const FakeScenario scenario = controlPlane.Scenario();
  env.Set("DEMO_EMAIL", scenario.email);
  env.Set("DEMO_PASSWORD", scenario.password);

  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& entry : env.Entries()) {
    const auto eq = entry.find('=');
    variables.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  PublishEnvFile(envFile, variables);

  waitForStop(stopSignals);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return quelmaris::testsupport::ServerProgramMain(argc, argv, "demo world", run);
}

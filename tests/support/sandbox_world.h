#pragma once

#include <string>

#include "support/connectivity_sites.h"
#include "support/fake_control_plane.h"
#include "support/fake_tools.h"
#include "support/relay_server.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace quelmaris::testsupport {

// The sandbox world of the local demo and of the end-to-end run of the Windows program under
// Wine, on 127.0.0.1 only, with a test CA made for it: the fake control plane over HTTPS, a UDP
// echo gateway behind a real relay server, the two connectivity-check sites behind a local proxy,
// and the fake WireGuard and Windows tools in a temporary folder, whose tunnel reports a
// handshake only when its endpoint really answers over UDP. Servers are named "localhost",
// the one name a Windows program under Wine matches against certificates.
class SandboxWorld {
 public:
  static constexpr const char* kToken = "demo-token-7c41e2";

  SandboxWorld();

  const TestCA& CA() const { return ca_; }
  FakeControlPlane& ControlPlane() { return controlPlane_; }
  const FakeControlPlane& ControlPlane() const { return controlPlane_; }
  const EchoGateway& Gateway() const { return gateway_; }
  RelayServer& Relay() { return relay_; }
  const RelayServer& Relay() const { return relay_; }
  ConnectivitySites& Sites() { return sites_; }
  FakeWorld& Tools() { return tools_; }
  const FakeWorld& Tools() const { return tools_; }

  // "https://localhost:<port>"
  std::string APIURL() const { return controlPlane_.LocalhostURL(); }
  // "wss://localhost:<port>/relay", the relay the control plane offers.
  std::string RelayURL() const { return relay_.URL("localhost"); }

  // QUELMARIS_API_URL, SSL_CERT_FILE, the proxy variables that lead the connectivity check to
  // the local sites, and the fake tools' variables (ProgramFiles, LOCALAPPDATA,
  // QUELMARIS_FAKE_WORLD, and PATH with the tools' folder in front).
  void ApplyTo(Environment& env) const;

 private:
  TestCA ca_;
  FakeControlPlane controlPlane_{ca_};
  EchoGateway gateway_;
  RelayServer relay_;
  ConnectivitySites sites_;
  FakeWorld tools_;
};

}  // namespace quelmaris::testsupport

#pragma once

// A temporary machine for connect, connect-test and renew run as processes: fake WireGuard and
// Windows tools whose handshake is a real UDP round trip to the installed endpoint, the fake
// control plane, a UDP echo gateway, a real relay server in front of it, and the public
// connectivity-check sites behind a local proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "cli/connection_records.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "support/connectivity_sites.h"
#include "support/expect_fatal.h"
#include "support/fake_control_plane.h"
#include "support/fake_tools.h"
#include "support/relay_helpers.h"
#include "support/relay_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quelmaris::e2e {

using namespace std::chrono_literals;
using testsupport::ExpectFatalLine;

// One report the control plane received: "result" and "transport" of its metadata.
struct Report {
  std::string result;
  std::string transport;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << r.result << "/" << r.transport;
}

class ConnectTest : public ::testing::Test {
 public:
  static constexpr const char* kToken = "token-connect-5be1";
  static constexpr const char* kPeer = "hNp0bW7pEYpBDeZk5dOGKk2rwtY3zT4b5pIhy9rLx2o=";
  static constexpr const char* kTunnelService = "WireGuardTunnel$QuelmarisVPN";
  static constexpr const char* kFirstLine = "隧道已经启动，正在等待首次安全握手……";
  static constexpr const char* kFallbackLine =
      "UDP 隧道未通过真实联网检查，正在自动切换 TCP/TLS 备用通道……";
  static constexpr const char* kRelayLine = "TCP/TLS 备用通道连接成功。";
  static constexpr const char* kTestLine =
      "安全测试隧道已启动：默认路由和 DNS 保持不变，正在等待 WireGuard 握手……";
  // The check sites built into the program.
  static std::vector<std::string> SiteNames() { return {"www.bing.com", "www.apple.com"}; }

  ConnectTest()
      : relay_(testsupport::RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile,
                                               kToken, gateway_.Address()}) {
    world_.InstallSystemTools();
    world_.InstallWireGuard();
    world_.Scenario()["wg"] = {{"probeEndpoint", true}};
    world_.WriteScenario();
    // The store's per-user key lives under HOME: the test and the program must share it.
    home_.Set("HOME", root_.Join("home"));
    fake_.Configure([this](testsupport::FakeScenario& s) {
      s.accessToken = kToken;
      s.peerEndpoint = gateway_.Address();
    });
    SaveSession(Time::Now().Add(std::chrono::hours(1)));
  }

  ~ConnectTest() override { KillHelpers(); }

  testsupport::Environment Env() const {
    auto env = testsupport::Environment::Current();
    world_.ApplyTo(env);
    env.Set("HOME", root_.Join("home"));
    env.Set("TMPDIR", root_.Path());
    env.Set("SSL_CERT_FILE", ca_.CACertFile());
    env.Set("QUELMARIS_API_URL", fake_.URL());
    env.Set("TZ", "UTC-8");
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.Set(name, sites_.ProxyURL());
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, "127.0.0.1,localhost");
    for (const char* name : {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
      env.Unset(name);
    }
    return env;
  }

  testsupport::ProgramResult Run(const std::vector<std::string>& args) const {
    return testsupport::RunProgram(QUELMARIS_EXE, args, Env(), {}, std::chrono::seconds(90));
  }

  // The UDP gateway does not answer: nothing listens on the endpoint.
  void BreakUDP() {
    const std::string dead = DeadAddress();
    fake_.Configure([&](testsupport::FakeScenario& s) { s.peerEndpoint = dead; });
  }
  void OfferRelay(const std::string& url) {
    fake_.Configure([&](testsupport::FakeScenario& s) { s.tcpFallbackURL = url; });
  }
  void OfferRelay() { OfferRelay(relay_.URL()); }

  // A loopback UDP address where nothing listens.
  static std::string DeadAddress() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }

  std::string StoreDir() const { return world_.LocalAppData() + "/QuelmarisVPN"; }
  std::string RuntimeDir() const { return StoreDir() + "/runtime"; }
  securestore::Store Store() const { return securestore::Store::New(StoreDir()); }

  void SaveSession(const Time& expiresAt) const {
    controlplane::Session session;
    session.Account.ID = "acc-1";
    session.Account.Email = "user@example.com";
    session.AccessToken = SecretBytes(kToken);
    session.ExpiresAt = expiresAt;
    ASSERT_EQ(cli::saveSession(Store(), session), std::nullopt);
  }
  void SaveConnection(const cli::ConnectionState& state) const {
    ASSERT_EQ(Store().Save(cli::kConnectionRecord, state), std::nullopt);
  }
  std::optional<cli::ConnectionState> Connection() const {
    cli::ConnectionState state;
    if (Store().Load(cli::kConnectionRecord, state)) return std::nullopt;
    return state;
  }
  std::optional<cli::Identity> Identity() const {
    cli::Identity identity;
    if (Store().Load(cli::kIdentityRecord, identity)) return std::nullopt;
    return identity;
  }
  // The stored JSON of a record, decrypted.
  nlohmann::json RecordJson(const std::string& name) const {
    nlohmann::json out;
    EXPECT_EQ(Store().Load(name,
                           [&out](const nlohmann::json& json) -> Status {
                             out = json;
                             return std::nullopt;
                           }),
              std::nullopt);
    return out;
  }

  std::vector<testsupport::RecordedRequest> Revocations(const std::string& device = "dev-1") const {
    return fake_.RequestsTo("DELETE", "/v1/tunnel-configurations/" + device);
  }
  std::vector<Report> Reports(const std::string& device = "dev-1") const {
    std::vector<Report> reports;
    for (const auto& request : fake_.RequestsTo("POST", "/v1/devices/" + device + "/diagnostics")) {
      const auto body = nlohmann::json::parse(request.body);
      reports.push_back({body["metadata"]["result"], body["metadata"]["transport"]});
    }
    return reports;
  }

  // The relay helpers of this machine that still run (their stop file lies in its runtime).
  std::vector<pid_t> Helpers() const { return testsupport::RelayHelpersIn(RuntimeDir()); }
  void KillHelpers() const {
    for (pid_t pid : Helpers()) ::kill(pid, SIGKILL);
  }

  static std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  // The configuration text as the tunnel service must receive it.
  std::string ExpectedConfig(const std::string& endpoint, const std::string& allowed,
                             bool withDNS = true) const {
    return "[Interface]\nPrivateKey = " +
           std::string(Identity().value_or(cli::Identity{}).PrivateKey.view()) +
           "\nAddress = 10.64.0.2/32\nMTU = 1280\n" + (withDNS ? "DNS = 10.64.0.1\n" : "") +
           "\n[Peer]\nPublicKey = " + kPeer + "\nEndpoint = " + endpoint +
           "\nAllowedIPs = " + allowed + "\nPersistentKeepalive = 25\n";
  }

  testsupport::TempDir root_;
  testsupport::FakeWorld world_;
  testsupport::TestCA ca_;
  testsupport::FakeControlPlane fake_{ca_};
  testsupport::EchoGateway gateway_;
  testsupport::RelayServer relay_;
  testsupport::ConnectivitySites sites_{ca_, SiteNames()};
  testsupport::ScopedEnvironment home_;
  // A relay server whose gateway never answers, for the cases that need one.
  std::unique_ptr<testsupport::RelayServer> deadRelay_;
};

}  // namespace quelmaris::e2e

// connect and connect-test run as processes: what they print, what they install, record,
// report and leave behind when they succeed, over UDP and through the relay.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/sha256.h"
#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

const std::string kFinalLine = "VPN 已连接：地区=hk，配置有效期至 2099-01-01T09:00:00+08:00";

// The region is given with spaces around it, yet the record and the final line carry plain "hk",
// so the region id is trimmed before use.
TEST_F(ConnectTest, FormalConnectOverUDP) {
  auto r = Run({"connect", "--region", " hk ", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kFirstLine, kFinalLine}));
  EXPECT_EQ(r.err, "");

  auto identity = Identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->DeviceID, "dev-1");
  const std::string expected = ExpectedConfig(gateway_.Address(), "0.0.0.0/0");
  EXPECT_EQ(world_.InstalledConfig(), expected);
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  // At least one packet crossed the installed tunnel and was echoed back by the fake gateway, so
  // the connect did more than install a service.
  EXPECT_GT(gateway_.Echoed(), 0u);

  auto json = RecordJson("connection");
  EXPECT_EQ(json["regionId"], "hk");
  EXPECT_EQ(json["deviceId"], "dev-1");
  EXPECT_EQ(json["configurationId"], "cfg-2");
  // The same instant as the final printed line: 01:00 UTC shown in +08:00 is 09:00 on the same
  // day.
  EXPECT_EQ(json["expiresAt"], "2099-01-01T01:00:00Z");
  // The digest is the SHA-256 hex of the exact installed text, so any byte change in the
  // configuration gives a different value.
  EXPECT_EQ(json["configurationDigest"], Sha256Hex(expected));
  EXPECT_EQ(json["transport"], "udp");
  EXPECT_EQ(json["controlPlaneBypassIp"], "127.0.0.1");
  // For a UDP connection the relay fields are left out of the record entirely rather than written
  // as zero or empty.
  EXPECT_FALSE(json.contains("tcpRelayPid"));
  EXPECT_FALSE(json.contains("tcpRelayStopFile"));
  auto connectedAt = Time::ParseRFC3339(json["connectedAt"].get<std::string>());
  ASSERT_TRUE(connectedAt);
  // connectedAt is written in UTC (offset 0) and falls within a minute of the test's own clock.
  EXPECT_EQ(connectedAt->OffsetSeconds(), 0);
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(*connectedAt)), std::chrono::minutes(1));

  // The one route left behind is the /32 host route to the control plane address, the same one
  // recorded as controlPlaneBypassIp.
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"127.0.0.1/32"});
  // Exactly one report, a UDP success, and no revocation of the configuration the tunnel is using.
  EXPECT_EQ(Reports(), (std::vector<Report>{{"success", "udp"}}));
  EXPECT_TRUE(Revocations().empty());
  EXPECT_TRUE(Helpers().empty());
  // The check went through the proxy; the control plane never did.
  EXPECT_FALSE(sites_.ConnectTargets().empty());
  // No proxied target names the control plane address 127.0.0.1.
  for (const auto& target : sites_.ConnectTargets()) {
    EXPECT_EQ(target.find("127.0.0.1"), std::string::npos) << target;
  }
  // The connectivity check fetches exactly one page, and it carries no Authorization header.
  ASSERT_EQ(sites_.PageRequests().size(), 1u);
  EXPECT_FALSE(sites_.PageRequests()[0].Header("Authorization"));
  // The temporary configuration file is gone.
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/QuelmarisVPN.conf"));
}

TEST_F(ConnectTest, FirstRunMakesAndEnrolsAnIdentity) {
  // The "--region=hk" form is accepted as well as a separate value.
  auto r = Run({"connect", "--region=hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto enrolments = fake_.RequestsTo("POST", "/v1/devices");
  ASSERT_EQ(enrolments.size(), 1u);
  auto body = nlohmann::json::parse(enrolments[0].body);
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The enrolled device name is "Windows - " followed by the machine's host name.
  EXPECT_EQ(body["name"], std::string("Windows - ") + host);
  auto identity = Identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(body["publicKey"], identity->PublicKey);
  // 44 characters is the base64 length of a 32-byte key: 32 bytes make eleven 3-byte groups of 4
  // characters, the last padded with one "=".
  EXPECT_EQ(identity->PrivateKey.size(), 44u);
  // Key generation through wg.exe: genkey, then pubkey with the private key on standard input.
  auto wg = world_.CallsOf("wg.exe");
  ASSERT_GE(wg.size(), 2u);
  EXPECT_EQ(wg[0].args, std::vector<std::string>{"genkey"});
  EXPECT_EQ(wg[1].args, std::vector<std::string>{"pubkey"});
  // pubkey gets the private key followed by a newline.
  EXPECT_EQ(wg[1].input, std::string(identity->PrivateKey.view()) + "\n");

  // A second run reuses the identity and the device.
  world_.ClearCalls();
  fake_.ClearRequests();
  r = Run({"connect", "--region=hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // No second enrolment, the same private key, and no genkey call at all.
  EXPECT_TRUE(fake_.RequestsTo("POST", "/v1/devices").empty());
  EXPECT_EQ(Identity()->PrivateKey.view(), identity->PrivateKey.view());
  for (const auto& call : world_.CallsOf("wg.exe")) EXPECT_NE(call.args[0], "genkey");
}

TEST_F(ConnectTest, KnownKeyReusesTheFirstMatchingDeviceAndStoresItsID) {
  cli::Identity identity{SecretBytes("YWRxHWUdB1pqehdszL6siTQit2N8ees9mVinFWZuDGG="),
                         "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "dev-old"};
  // Save reports no error with nullopt.
  ASSERT_EQ(Store().Save(cli::kIdentityRecord, identity), std::nullopt);
  // Three devices: one with another key, then dev-7 and dev-8 sharing the stored key; only list
  // order tells the two matches apart.
  fake_.Set("GET", "/v1/devices",
            testsupport::ServerReply::Json(
                200, std::string(R"({"devices":[{"id":"dev-other","publicKey":"x"},)") +
                         R"({"id":"dev-7","publicKey":")" + identity.PublicKey + R"("},)" +
                         R"({"id":"dev-8","publicKey":")" + identity.PublicKey + R"("}]})"));
  auto r = Run({"connect", "--region=hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(fake_.RequestsTo("POST", "/v1/devices").empty());
  // The first match in list order wins, and it replaces the stored "dev-old" in the identity.
  EXPECT_EQ(Identity()->DeviceID, "dev-7");
  EXPECT_EQ(Identity()->PrivateKey.view(), identity.PrivateKey.view());
  auto issue = fake_.RequestsTo("POST", "/v1/tunnel-configurations");
  ASSERT_EQ(issue.size(), 1u);
  // The matched id is also the one the configuration is issued for and the one the connection
  // record keeps.
  EXPECT_EQ(nlohmann::json::parse(issue[0].body)["deviceId"], "dev-7");
  EXPECT_EQ(Connection()->DeviceID, "dev-7");
}

TEST_F(ConnectTest, FallsBackToTheRelayWhenUDPDoesNotAnswer) {
  BreakUDP();
  OfferRelay();
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Four lines in this order: the first line, the fallback notice, the relay line and the final
  // connected line.
  EXPECT_EQ(r.out, Lines({kFirstLine, kFallbackLine, kRelayLine, kFinalLine}));
  EXPECT_EQ(r.err, "");

  auto state = Connection();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Transport, "tcp_tls");
  // The relay helper's PID is recorded and its stop file is named after the configuration id
  // cfg-2.
  EXPECT_GT(state->TCPRelayPID, 0);
  EXPECT_EQ(state->TCPRelayStopFile, RuntimeDir() + "/tcp-relay-cfg-2.stop");
  // The only helper still running is the one the record names.
  EXPECT_EQ(Helpers(), std::vector<pid_t>{static_cast<pid_t>(state->TCPRelayPID)});
  auto installed = world_.InstalledConfig();
  ASSERT_TRUE(installed);
  // Through the relay the peer endpoint is a loopback address, not the gateway.
  EXPECT_NE(installed->find("Endpoint = 127.0.0.1:"), std::string::npos);
  // The digest covers the relay configuration as installed, loopback port included.
  EXPECT_EQ(state->ConfigurationDigest, Sha256Hex(*installed));
  const std::string endpoint = installed->substr(
      installed->find("Endpoint = ") + 11,
      installed->find('\n', installed->find("Endpoint")) - installed->find("Endpoint = ") - 11);
  EXPECT_EQ(*installed, ExpectedConfig(endpoint, "0.0.0.0/1, 128.0.0.0/1"));
  // The endpoint is the running helper's own listen address.
  std::ifstream ready(RuntimeDir() + "/tcp-relay-cfg-2.ready", std::ios::binary);
  std::stringstream readyText;
  readyText << ready.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(readyText.str())["listenAddress"], endpoint);
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  // The fake relay saw at least one session and traffic still reached the gateway through it.
  EXPECT_GE(relay_.Sessions(), 1u);
  EXPECT_GT(gateway_.Echoed(), 0u);
  // No UDP handshake: only the relay's success is reported.
  EXPECT_EQ(Reports(), (std::vector<Report>{{"success", "tcp_tls"}}));
  EXPECT_TRUE(Revocations().empty());
}

TEST_F(ConnectTest, FallbackAfterAUDPHandshakeWithoutInternet) {
  // Queued page answers are served to the connectivity checks in order; with them the UDP tunnel
  // handshakes but its check does not pass, so the run goes on to the relay.
  OfferRelay();
  sites_.Queue(testsupport::ConnectivitySites::Page(500, 1000));
  sites_.Queue(testsupport::ConnectivitySites::Page(200, 300));
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kFirstLine, kFallbackLine, kRelayLine, kFinalLine}));
  EXPECT_EQ(Connection()->Transport, "tcp_tls");
  // At most one report per run: the final success, not the UDP failure before it.
  EXPECT_EQ(Reports(), (std::vector<Report>{{"success", "tcp_tls"}}));
  // Three page fetches across both attempts.
  EXPECT_EQ(sites_.PageRequests().size(), 3u);
}

TEST_F(ConnectTest, ForcedFallbackSkipsTheUDPWait) {
  OfferRelay();
  auto r = Run({"connect", "--region", "hk", "--allow-default-route", "--force-tcp-fallback"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kFirstLine, kFallbackLine, kRelayLine, kFinalLine}));
  EXPECT_EQ(Connection()->Transport, "tcp_tls");
  // Two installs: the UDP tunnel, then the relay tunnel.
  EXPECT_EQ(world_.State().value("installCount", 0), 2);
  // The UDP tunnel was installed, then removed at once without a handshake query.
  auto calls = world_.Calls();
  std::vector<std::string> sequence;
  for (const auto& call : calls) {
    if (call.tool == "wireguard.exe") sequence.push_back(call.args[0]);
    // A wg.exe call with three arguments ending in latest-handshakes is a handshake query.
    if (call.tool == "wg.exe" && call.args.size() == 3 && call.args[2] == "latest-handshakes") {
      sequence.push_back("handshake");
    }
  }
  // Each install is preceded by an uninstall; the lone uninstall between the two pairs removes the
  // UDP tunnel, and the only handshake query comes after the relay install.
  EXPECT_EQ(sequence,
            (std::vector<std::string>{"/uninstalltunnelservice", "/installtunnelservice",
                                      "/uninstalltunnelservice", "/uninstalltunnelservice",
                                      "/installtunnelservice", "handshake"}));
}

TEST_F(ConnectTest, ConnectTestOverUDPLeavesNothingBehind) {
  // connect-test needs no --allow-default-route.
  auto r = Run({"connect-test", "--region", "hk"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kFirstLine, kTestLine,
                          "网关握手测试成功：地区=hk；测试隧道已自动断开，默认网络未被接管。"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(world_.InstalledConfig(), ExpectedConfig(gateway_.Address(), "10.64.0.1/32", false));
  // Afterwards the service is gone, no route remains, the test configuration is revoked once,
  // nothing is reported, no connection record is written and no page is fetched.
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(Revocations().size(), 1u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(Connection());
  EXPECT_TRUE(sites_.PageRequests().empty());
  EXPECT_EQ(Identity()->DeviceID, "dev-1");
}

// The region id printed is the server's text: no escape sequence of it reaches the terminal.
TEST_F(ConnectTest, TheServersRegionIdIsPrintedWithoutControlCharacters) {
  auto r = Run({"connect-test", "--region", "hk\x1b]0;owned\x07\x1b[2J"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            Lines({kFirstLine, kTestLine,
                   "网关握手测试成功：地区=hk\uFFFD]0;owned\uFFFD\uFFFD[2J；测试隧道已自动断开，"
                   "默认网络未被接管。"}));
}

TEST_F(ConnectTest, ConnectTestThroughTheRelayLeavesNothingBehind) {
  OfferRelay();
  auto r = Run({"connect-test", "--region", "hk", "--force-tcp-fallback"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kFirstLine, kTestLine, kFallbackLine, kRelayLine,
                          "网关握手测试成功：地区=hk；测试隧道已自动断开，默认网络未被接管。"}));
  auto installed = world_.InstalledConfig();
  ASSERT_TRUE(installed);
  EXPECT_NE(installed->find("AllowedIPs = 10.64.0.1/32\n"), std::string::npos);
  EXPECT_EQ(installed->find("DNS"), std::string::npos);
  EXPECT_NE(installed->find("Endpoint = 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(Helpers().empty());
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(Revocations().size(), 1u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(Connection());
  // The helper's stop and ready files are removed as well as the helper itself.
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/tcp-relay-cfg-2.stop"));
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/tcp-relay-cfg-2.ready"));
}

TEST_F(ConnectTest, AnExistingRouteIsNeitherRecordedNorRemoved) {
  // A host route to the control plane that this program did not create.
  world_.SetState({{"routes", {"127.0.0.1/32"}}});
  auto r = Run({"connect-test", "--region", "hk"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // connect-test leaves the route, and connect does not claim it in the record.
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"127.0.0.1/32"});
  r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_FALSE(RecordJson("connection").contains("controlPlaneBypassIp"));
}

TEST_F(ConnectTest, ARouteRecordedByAnEarlierConnectIsOwned) {
  world_.SetState({{"routes", {"127.0.0.1/32"}}});
  cli::ConnectionState previous;
  previous.RegionID = "hk";
  previous.ControlPlaneBypassIP = "127.0.0.1";
  SaveConnection(previous);
  auto r = Run({"connect-test", "--region", "hk"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(world_.Routes().empty());
}

TEST_F(ConnectTest, MeasurementsAndTrimmedRouteGoToTheControlPlane) {
  // The region "\thk" is trimmed, the route is white space only, and the measurements mix the
  // separate and "=" forms.
  auto r = Run({"connect-test", "--region", "\thk", "--route", "   ", "--entry-latency-ms", "35",
                "--entry-jitter-ms=4", "--entry-packet-loss-percent", "1.5",
                "--estimated-path-latency-ms", "80"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // White space only: no ready wait, an empty route id.
  EXPECT_EQ(r.out.find("正在等待所选中转线路生效"), std::string::npos);
  auto issue = fake_.RequestsTo("POST", "/v1/tunnel-configurations");
  ASSERT_EQ(issue.size(), 1u);
  auto body = nlohmann::json::parse(issue[0].body);
  EXPECT_EQ(body["regionId"], "hk");
  EXPECT_EQ(body.value("routeId", ""), "");
  // With an empty route id there is no readiness poll for cfg-2.
  EXPECT_TRUE(fake_.RequestsTo("GET", "/v1/tunnel-configurations/cfg-2/ready").empty());
}

TEST_F(ConnectTest, AStaleRelayOfAnEarlierConnectionIsStoppedFirst) {
  world_.SetServiceState("RUNNING");
  cli::ConnectionState previous;
  previous.RegionID = "hk";
  previous.Transport = "tcp_tls";
  // A recorded relay from an earlier tcp_tls connection while the tunnel service is running.
  previous.TCPRelayPID = 999999;  // long gone
  previous.TCPRelayStopFile = RuntimeDir() + "/tcp-relay-old.stop";
  SaveConnection(previous);
  auto r = Run({"connect-test", "--region", "hk"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto wireguard = world_.CallsOf("wireguard.exe");
  ASSERT_FALSE(wireguard.empty());
  // The very first WireGuard call uninstalls the earlier tunnel.
  EXPECT_EQ(wireguard[0].args[0], "/uninstalltunnelservice");
  // The stop file was written, then removed again.
  EXPECT_FALSE(std::filesystem::exists(previous.TCPRelayStopFile));
  // The earlier record stays: test mode never writes it.
  EXPECT_EQ(Connection()->TCPRelayPID, 999999);
}

TEST_F(ConnectTest, NoStaleRelayMeansNoEarlyUninstall) {
  cli::ConnectionState previous;
  previous.RegionID = "hk";
  // A negative PID is not treated as a relay to stop.
  previous.TCPRelayPID = -3;
  SaveConnection(previous);
  auto r = Run({"connect-test", "--region", "hk"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The first uninstall is the one Install makes after writing the configuration.
  auto calls = world_.Calls();
  // Each index starts at calls.size(), meaning not found; if neither tool ran both stay equal and
  // the comparison fails.
  std::size_t icacls = calls.size(), uninstall = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].tool == "icacls.exe" && icacls == calls.size()) icacls = i;
    if (calls[i].tool == "wireguard.exe" && uninstall == calls.size()) uninstall = i;
  }
  // The first icacls call comes before the first WireGuard call, so no uninstall happened before
  // the configuration was written.
  EXPECT_LT(icacls, uninstall);
}

}  // namespace
}  // namespace quelmaris::e2e

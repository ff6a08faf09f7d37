// renew as a process: its own refusals, the short-cut for an unchanged UDP tunnel, a full
// reconnect when anything differs, and a failure that never revokes the allocation in use.
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;

const std::string kRenewedLine = "VPN 续期成功：地区=hk，配置有效期至 2099-03-04T13:06:07+08:00";

class RenewTest : public ConnectTest {
 public:
  // A formal UDP connection made by connect itself, then a later expiry at the control plane.
  void Connected() {
    auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    fake_.Configure(
        [](testsupport::FakeScenario& s) { s.configurationExpiresAt = "2099-03-04T05:06:07Z"; });
    world_.ClearCalls();
    fake_.ClearRequests();
  }
  // The record with a ConnectedAt that carries fractional seconds.
  cli::ConnectionState WithFractionalConnectedAt() {
    auto state = Connection().value();
    state.ConnectedAt = Time::ParseRFC3339("2024-02-03T04:05:06.123456789Z").value();
    SaveConnection(state);
    return state;
  }
  std::vector<std::string> WireGuardCalls() const {
    std::vector<std::string> calls;
    for (const auto& call : world_.CallsOf("wireguard.exe")) calls.push_back(call.args[0]);
    return calls;
  }
};

TEST_F(RenewTest, RefusesWithoutTheFlag) {
  ExpectFatalLine(Run({"renew"}), "续期正式 VPN 连接必须显式添加 --allow-default-route");
  EXPECT_TRUE(world_.Calls().empty());
}

TEST_F(RenewTest, RefusesWithoutWireGuard) {
  auto env = Env();
  env.Set("ProgramFiles", root_.Join("nowhere"));
  ExpectFatalLine(testsupport::RunProgram(QUELMARIS_EXE, {"renew", "--allow-default-route"}, env),
                  "未找到官方 WireGuard for Windows");
}

TEST_F(RenewTest, RefusesWithoutARunningTunnel) {
  cli::ConnectionState state;
  state.RegionID = "hk";
  SaveConnection(state);
  ExpectFatalLine(Run({"renew", "--allow-default-route"}),
                  "当前没有正在运行的 Quelmaris VPN 隧道，无法续期");
  world_.SetServiceState("STOPPED");
  ExpectFatalLine(Run({"renew", "--allow-default-route"}),
                  "当前没有正在运行的 Quelmaris VPN 隧道，无法续期");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RenewTest, RefusesWithoutAUsableRecord) {
  world_.SetServiceState("RUNNING");
  ExpectFatalLine(Run({"renew", "--allow-default-route"}), "没有找到可续期的正式连接状态");
  cli::ConnectionState state;
  state.RegionID = " \t ";
  SaveConnection(state);
  ExpectFatalLine(Run({"renew", "--allow-default-route"}), "没有找到可续期的正式连接状态");
  std::ofstream(StoreDir() + "/connection.dpapi", std::ios::binary) << "damaged";
  ExpectFatalLine(Run({"renew", "--allow-default-route"}), "没有找到可续期的正式连接状态");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RenewTest, UnchangedConfigurationOnlyRewritesTheRecord) {
  Connected();
  const auto before = WithFractionalConnectedAt();
  const auto pagesBefore = sites_.PageRequests().size();
  auto r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({"VPN 配置未变化，已平滑延长服务器有效期。", kRenewedLine}));
  EXPECT_EQ(r.err, "");

  auto json = RecordJson("connection");
  EXPECT_EQ(json["connectedAt"], "2024-02-03T04:05:06.123456789Z");
  EXPECT_EQ(json["configurationId"], "cfg-3");
  EXPECT_EQ(json["expiresAt"], "2099-03-04T05:06:07Z");
  EXPECT_EQ(json["configurationDigest"], before.ConfigurationDigest);
  EXPECT_EQ(json["transport"], "udp");
  EXPECT_EQ(json["controlPlaneBypassIp"], "127.0.0.1");
  // The running tunnel was not touched, nothing awaited, nothing reported or revoked.
  EXPECT_TRUE(WireGuardCalls().empty());
  EXPECT_TRUE(world_.CallsOf("wg.exe").empty());
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Revocations().empty());
  EXPECT_EQ(sites_.PageRequests().size(), pagesBefore);
  // The region as stored, no route and no measurements.
  auto issue = fake_.RequestsTo("POST", "/v1/tunnel-configurations");
  ASSERT_EQ(issue.size(), 1u);
  auto body = nlohmann::json::parse(issue[0].body);
  EXPECT_EQ(body["regionId"], "hk");
  EXPECT_EQ(body.value("routeId", ""), "");
  for (const char* metric :
       {"entryLatencyMs", "entryJitterMs", "entryPacketLossPercent", "estimatedPathLatencyMs"}) {
    EXPECT_FALSE(body.contains(metric)) << metric;
  }
}

TEST_F(RenewTest, ChangedConfigurationReinstallsAndKeepsConnectedAt) {
  Connected();
  WithFractionalConnectedAt();
  // The gateway moved: the text, and so its digest, differ.
  testsupport::EchoGateway moved;
  fake_.Configure([&](testsupport::FakeScenario& s) { s.peerEndpoint = moved.Address(); });
  auto r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kFirstLine, kRenewedLine}));
  const std::string expected = ExpectedConfig(moved.Address(), "0.0.0.0/0");
  EXPECT_EQ(world_.InstalledConfig(), expected);
  auto json = RecordJson("connection");
  EXPECT_EQ(json["connectedAt"], "2024-02-03T04:05:06.123456789Z");
  EXPECT_EQ(json["configurationDigest"], Sha256Hex(expected));
  EXPECT_EQ(Reports(), (std::vector<Report>{{"success", "udp"}}));
  EXPECT_TRUE(Revocations().empty());
}

TEST_F(RenewTest, ADigestOrRegionMismatchReinstalls) {
  Connected();
  auto state = Connection().value();
  // Sent trimmed, so the control plane answers "hk"; the stored text differs all the same.
  state.RegionID = "hk ";
  SaveConnection(state);
  auto r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.find("VPN 配置未变化"), std::string::npos);
  EXPECT_EQ(WireGuardCalls(),
            (std::vector<std::string>{"/uninstalltunnelservice", "/installtunnelservice"}));

  world_.ClearCalls();
  state = Connection().value();
  state.ConfigurationDigest.clear();
  SaveConnection(state);
  r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.find("VPN 配置未变化"), std::string::npos);
  EXPECT_EQ(WireGuardCalls(),
            (std::vector<std::string>{"/uninstalltunnelservice", "/installtunnelservice"}));
}

TEST_F(RenewTest, ARelayConnectionIsRebuiltFromScratch) {
  BreakUDP();
  OfferRelay();
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto old = Connection().value();
  ASSERT_EQ(old.Transport, "tcp_tls");
  // UDP works again now.
  fake_.Configure([&](testsupport::FakeScenario& s) { s.peerEndpoint = gateway_.Address(); });
  world_.ClearCalls();
  fake_.ClearRequests();

  r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            Lines({kFirstLine, "VPN 续期成功：地区=hk，配置有效期至 2099-01-01T09:00:00+08:00"}));
  auto state = Connection().value();
  EXPECT_EQ(state.Transport, "udp");
  EXPECT_EQ(state.TCPRelayPID, 0);
  EXPECT_TRUE(state.ConnectedAt.Equal(old.ConnectedAt));
  // The old tunnel went first, then the old helper; no helper runs any more.
  EXPECT_EQ(WireGuardCalls().front(), "/uninstalltunnelservice");
  EXPECT_TRUE(Helpers().empty());
  EXPECT_EQ(Reports(), (std::vector<Report>{{"success", "udp"}}));
  EXPECT_TRUE(Revocations().empty());
}

TEST_F(RenewTest, AFailedRenewalRevokesNothing) {
  Connected();
  testsupport::EchoGateway moved;
  fake_.Configure([&](testsupport::FakeScenario& s) { s.peerEndpoint = moved.Address(); });
  world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                      {FakeResponse::Failure(1, "refused\r\n")});
  auto r = Run({"renew", "--allow-default-route"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "提示：之前的 VPN 连接已在本次连接失败后移除。\n"
            "错误： 启动 WireGuard 隧道失败: exit status 1: refused\n");
  EXPECT_TRUE(Revocations().empty());
  // The install replaced the running tunnel and the undo removed it: the route recorded as the
  // system's own goes, and so does the record, which would name a tunnel that is gone.
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_FALSE(Connection().has_value());
}

TEST_F(RenewTest, RenewalWithoutAConnectedAtStartsTheClock) {
  Connected();
  auto state = Connection().value();
  state.ConnectedAt = Time();
  SaveConnection(state);
  auto r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(Connection()->ConnectedAt)), std::chrono::minutes(1));
}

}  // namespace
}  // namespace quelmaris::e2e

// Every way connect and connect-test fail: the exact fatal line, and exactly what is left of the
// tunnel service, the relay helper, the control-plane route, the allocation, the reports and
// the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::ConnectivitySites;
using testsupport::FakeResponse;
using testsupport::ServerReply;

// The fatal text when every connectivity check fails; the rows build their messages on it, so the
// wording is fixed in one place.
const std::string kNoInternet =
    "VPN 线路真实联网检查失败: https://www.apple.com/ returned HTTP 500 with 1000 bytes: <nil>";

// Every check of the run fails: both sites answer with an error page.
void noInternet(ConnectTest& t) { t.sites_.SetDefault(ConnectivitySites::Page(500, 1000)); }
// The UDP tunnel's check fails (both sites), later checks pass.
void noInternetOverUDP(ConnectTest& t) {
  // Two failing pages are queued because the UDP tunnel's one check tries both sites; once the
  // queue is empty the sites' default answer applies.
  t.sites_.Queue(ConnectivitySites::Page(500, 1000));
  t.sites_.Queue(ConnectivitySites::Page(500, 1000));
}

struct FailureCase {
  // Also the parameter's name in test listings.
  std::string name;
  // Breaks one step of the run on the fixture before the program starts.
  std::function<void(ConnectTest&)> setup;
  // Selects formal connect, connect with the relay forced, or connect-test.
  std::vector<std::string> args;
  std::string message;  // the whole fatal text, or its beginning when `prefixOnly`
  // Set for rows whose message ends in text that varies; the test then only checks the start and
  // that the error output is one line.
  bool prefixOnly = false;
  std::string tunnel;            // the tunnel service afterwards: "" removed, "RUNNING"
  bool routeKept = false;        // the control-plane route is still there
  std::size_t revocations = 1;   // DELETE requests for the device
  std::vector<Report> reports;   // data-plane reports, in order
  std::vector<std::string> out;  // standard output lines
};

// Names the case in test listings instead of dumping its bytes (pointers that change every run).
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Runs the connect fixture once for each FailureCase row.
class ConnectFailureTest : public ConnectTest, public ::testing::WithParamInterface<FailureCase> {};

// A formal connect needs --allow-default-route or it is refused before anything runs. kForced adds
// --force-tcp-fallback, which requires a relay.
const std::vector<std::string> kFormal = {"connect", "--region", "hk", "--allow-default-route"};
const std::vector<std::string> kForced = {"connect", "--region", "hk", "--allow-default-route",
                                          "--force-tcp-fallback"};

// All rows expect exit status 1, one revocation, no route left, no helper and no connection
// record. They differ in the message, the tunnel left behind, the reports and the output lines.
std::vector<FailureCase> failureCases() {
  const std::string first = ConnectTest::kFirstLine;
  const std::string fallback = ConnectTest::kFallbackLine;
  return {
      {"BypassRouteFails",
       [](ConnectTest& t) {
         // With no physical default route, the route that keeps the account service off the tunnel
         // cannot be added, and the run fails there.
         t.world_.Scenario()["physicalDefaultRoute"] = false;
         t.world_.WriteScenario();
       },
       kFormal,
       "保护账户服务连接失败: 配置 TCP/TLS 物理网络绕行路由: exit status 1: no physical default "
       "route",
       false,
       "",
       false,
       1,
       {},
       {}},
      {"RenderingFails",
       [](ConnectTest& t) {
         // An invalid gateway key stops the tunnel configuration from being built.
         t.fake_.Configure([](testsupport::FakeScenario& s) { s.peerPublicKey = "not-a-key"; });
       },
       kFormal,
       "网关公钥无效: WireGuard 密钥格式无效",
       false,
       "",
       false,
       1,
       {},
       {}},
      {"InstallFails",
       [](ConnectTest& t) {
         // The first install of the tunnel service fails with status 1.
         t.world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                               {FakeResponse::Failure(1, "service manager refused\r\n")});
       },
       kFormal,
       "启动 WireGuard 隧道失败: exit status 1: service manager refused",
       false,
       "",
       false,
       1,
       {},
       {}},
      {"TestTunnelNotRemoved",
       [](ConnectTest& t) {
         // The first removal, before the install, gets the built-in answer. The second, the
         // automatic stop after the test handshake, fails with status 5, so the test tunnel stays
         // RUNNING.
         t.world_.AnswerPrefix("wireguard.exe", {"/uninstalltunnelservice"},
                               {FakeResponse::Builtin(), FakeResponse::Failure(5, "denied")});
       },
       {"connect-test", "--region", "hk"},
       "握手成功，但自动断开测试隧道失败: 停止 WireGuard 隧道失败: exit status 5",
       false,
       "RUNNING",
       false,
       1,
       {},
       {first, ConnectTest::kTestLine}},
      {"SavingTheRecordFails",
       [](ConnectTest& t) {
         // A folder where the record file goes makes saving fail after the UDP check passed. The
         // success report over udp is already sent, and the run then undoes everything.
         std::filesystem::create_directories(t.StoreDir() + "/connection.dpapi");
       },
       kFormal,
       "保存连接状态失败: ",
       true,
       "",
       false,
       1,
       {{"success", "udp"}},
       {first}},
      {"NoRelayOfferedAfterHandshake",
       noInternet,
       kFormal,
       kNoInternet + "；服务器未提供 TCP/TLS 备用通道，已恢复原网络",
       false,
       "",
       false,
       1,
       {{"failure", "udp"}},
       {first}},
      {"NoRelayOfferedWithoutHandshake",
       [](ConnectTest& t) { t.BreakUDP(); },
       kFormal,
       "等待 WireGuard 握手超时；服务器未提供 TCP/TLS 备用通道，已恢复原网络",
       false,
       "",
       false,
       1,
       {},
       {first}},
      {"BlankRelayAddressCountsAsNone",
       [](ConnectTest& t) { t.OfferRelay(" \t "); },
       kForced,
       "诊断模式要求使用 TCP/TLS 备用通道；服务器未提供 TCP/TLS 备用通道，已恢复原网络",
       false,
       "",
       false,
       1,
       {},
       {first}},
      {"RelayHelperDoesNotStart",
       [](ConnectTest& t) {
         // The UDP check fails and a relay is offered. A folder in place of the helper's log file
         // keeps the relay helper from starting.
         noInternet(t);
         t.OfferRelay();
         std::filesystem::create_directories(t.RuntimeDir() + "/tcp-relay.log");
       },
       kFormal,
       "启动 TCP/TLS 备用通道失败: ",
       true,
       "",
       false,
       1,
       {{"failure", "udp"}},
       {first, fallback}},
      {"RelayTunnelNotInstalled",
       [](ConnectTest& t) {
         // The first install, the UDP tunnel's, gets the built-in answer; the second, the relay
         // tunnel's, fails with "busy".
         t.OfferRelay();
         t.world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                               {FakeResponse::Builtin(), FakeResponse::Failure(1, "busy\r\n")});
       },
       kForced,
       "启动 TCP/TLS WireGuard 隧道: 启动 WireGuard 隧道失败: exit status 1: busy",
       false,
       "",
       false,
       1,
       {},
       {first, fallback}},
      {"NoHandshakeThroughTheRelayAfterUDPHandshake",
       [](ConnectTest& t) {
         // The UDP tunnel handshakes but fails its check. The fallback relay forwards to an
         // address that never answers, so no handshake comes through it.
         noInternetOverUDP(t);
         t.OfferRelay(t.deadRelay_->URL());
       },
       kFormal,
       "TCP/TLS 备用通道已建立，但未收到 VPN 服务器回复: 等待 WireGuard 握手超时",
       false,
       "",
       false,
       1,
       {{"failure", "udp"}},
       {first, fallback}},
      {"NoHandshakeThroughTheRelayForced",
       [](ConnectTest& t) { t.OfferRelay(t.deadRelay_->URL()); },
       kForced,
       "TCP/TLS 备用通道已建立，但未收到 VPN 服务器回复: 等待 WireGuard 握手超时",
       false,
       "",
       false,
       1,
       {},
       {first, fallback}},
      {"NoInternetThroughTheRelay",
       [](ConnectTest& t) {
         noInternet(t);
         t.OfferRelay();
       },
       kFormal,
       "TCP/TLS 备用通道已建立，但线路无法访问互联网: " + kNoInternet,
       false,
       "",
       false,
       1,
       {{"failure", "tcp_tls"}},
       {first, fallback}},
  };
}

// The dead relay is built before setup so rows can offer its URL. After the run every row must
// have stopped every helper and removed the tunnel config file and the connection record. The
// device identity must be kept.
TEST_P(ConnectFailureTest, CleansUpInOrderAndReports) {
  const FailureCase& c = GetParam();
  deadRelay_ = std::make_unique<testsupport::RelayServer>(testsupport::RelayServerOptions{
      true, ca_.Leaf().certFile, ca_.Leaf().keyFile, kToken, DeadAddress()});
  c.setup(*this);
  auto r = Run(c.args);
  EXPECT_EQ(r.exitStatus, 1);
  if (c.prefixOnly) {
    // The single newline proves the fatal text stays on one line even though its end is not
    // compared.
    EXPECT_TRUE(r.err.starts_with("错误： " + c.message)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_EQ(r.err, "错误： " + c.message + "\n");
  }
  EXPECT_EQ(r.out, Lines(c.out));
  EXPECT_EQ(world_.ServiceState(), c.tunnel);
  // The only route allowed to remain is the one to the control plane at 127.0.0.1.
  EXPECT_EQ(world_.Routes(),
            c.routeKept ? std::vector<std::string>{"127.0.0.1/32"} : std::vector<std::string>{});
  EXPECT_EQ(Revocations().size(), c.revocations);
  EXPECT_EQ(Reports(), c.reports);
  EXPECT_TRUE(Helpers().empty());
  EXPECT_FALSE(Connection());
  EXPECT_EQ(Identity()->DeviceID, "dev-1");
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/QuelmarisVPN.conf"));
}

// Rows are named by their name field in test listings.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

// The cleanup runs in the fixed order: tunnel, helper, route, revocation, then the report.
TEST_F(ConnectTest, RelayFailureCleanupOrder) {
  noInternet(*this);
  OfferRelay();
  auto r = Run(kFormal);
  ASSERT_EQ(r.exitStatus, 1);
  // Calls lists every tool run in order, so the last two are the final steps of the cleanup.
  const auto calls = world_.Calls();
  ASSERT_GE(calls.size(), 2u);
  // The last two tool runs: the tunnel removal, then (after the helper) the route removal.
  EXPECT_EQ(calls[calls.size() - 2].tool, "wireguard.exe");
  EXPECT_EQ(calls[calls.size() - 2].args[0], "/uninstalltunnelservice");
  EXPECT_EQ(calls.back().tool, "powershell.exe");
  EXPECT_NE(calls.back().args.back().find("Remove-NetRoute"), std::string::npos);
  // On the control plane, the device revocation is the second-to-last request and the diagnostics
  // report the last.
  const auto requests = fake_.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].method, "DELETE");
  EXPECT_EQ(requests.back().path, "/v1/devices/dev-1/diagnostics");
}

// The relay tunnel fails to install: the tunnel's removal comes first, while the relay helper
// still runs, whichever order the failure named its steps in.
TEST_F(ConnectTest, RelayTunnelNotInstalledRemovesTheTunnelBeforeTheHelper) {
  OfferRelay();
  world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                      {FakeResponse::Builtin(), FakeResponse::Failure(1, "busy\r\n")});
  // The fourth removal, the one in the undo, takes 1.5 s. That leaves time to see the helper still
  // running while it happens.
  FakeResponse slow = FakeResponse::Builtin();
  slow.sleepMs = 1500;
  // Before the UDP install, after the UDP tunnel, before the relay install, then the undo's.
  world_.AnswerPrefix(
      "wireguard.exe", {"/uninstalltunnelservice"},
      {FakeResponse::Builtin(), FakeResponse::Builtin(), FakeResponse::Builtin(), slow});
  // Counts the tunnel removals made so far.
  auto removals = [&] {
    std::size_t n = 0;
    for (const auto& call : world_.CallsOf("wireguard.exe")) {
      if (call.args.at(0) == "/uninstalltunnelservice") ++n;
    }
    return n;
  };
  testsupport::RunningProgram program(QUELMARIS_EXE, kForced, Env());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls every 10 ms until the fourth removal has begun, the program exits, or 30 s pass.
  while (removals() < 4 && std::chrono::steady_clock::now() < deadline && !program.WaitFor(10ms)) {
  }
  ASSERT_EQ(removals(), 4u) << program.Err();
  EXPECT_FALSE(Helpers().empty()) << "the helper was stopped before the tunnel's removal";
  auto r = program.Finish(60s);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_TRUE(Helpers().empty());
  EXPECT_EQ(world_.ServiceState(), "");
}

// Without --allow-default-route the formal connect stops before any request, tool run or identity;
// =false counts as absent.
TEST_F(ConnectTest, GuardRefusesAFormalConnectBeforeTouchingAnything) {
  auto r = Run({"connect", "--region", "hk"});
  ExpectFatalLine(
      r,
      "为避免当前网络中断，完整 VPN 连接必须显式添加 --allow-default-route；当前电脑建议使用 "
      "connect-test");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(world_.Calls().empty());
  EXPECT_FALSE(Identity());
  r = Run({"connect", "--allow-default-route=false"});
  EXPECT_EQ(r.exitStatus, 1);
}

// Flag errors exit with 2 and print the command's usage, before any request.
TEST_F(ConnectTest, FlagErrorsEndWithStatusTwo) {
  auto r = Run({"connect-test", "--entry-latency-ms", "fast"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("Usage of connect-test:"), std::string::npos) << r.err;
  r = Run({"connect", "--bogus"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("Usage of connect:"), std::string::npos) << r.err;
  EXPECT_TRUE(fake_.Requests().empty());
}

// A missing session and one that expired a second ago both fail before any request and before an
// identity is made.
TEST_F(ConnectTest, SessionMissingOrExpired) {
  ASSERT_EQ(Store().Delete("session"), std::nullopt);
  ExpectFatalLine(Run({"connect-test"}), "尚未登录，请先运行 login");
  SaveSession(Time::Now().Add(-std::chrono::seconds(1)));
  ExpectFatalLine(Run({"connect", "--allow-default-route"}), "登录会话已经过期，请重新登录");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(Identity());
}

// Pointing ProgramFiles at a missing folder hides the tunnel tool, and the run stops before an
// identity is created.
TEST_F(ConnectTest, WireGuardMissing) {
  auto env = Env();
  env.Set("ProgramFiles", root_.Join("nowhere"));
  auto r = testsupport::RunProgram(QUELMARIS_EXE, {"connect-test"}, env);
  ExpectFatalLine(r, "未找到官方 WireGuard for Windows");
  EXPECT_FALSE(Identity());
}

// An identity file that cannot be read stops the run and stays byte for byte as it was. No key is
// generated and no request is sent.
TEST_F(ConnectTest, DamagedIdentityIsNeverReplaced) {
  std::filesystem::create_directories(StoreDir());
  std::ofstream(StoreDir() + "/identity.dpapi", std::ios::binary) << "damaged bytes";
  auto r = Run({"connect-test"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.err.starts_with("错误： ")) << r.err;
  std::ifstream in(StoreDir() + "/identity.dpapi", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "damaged bytes");
  EXPECT_TRUE(world_.CallsOf("wg.exe").empty());
  EXPECT_TRUE(fake_.Requests().empty());
}

// The key generator exits with 3, so no identity is stored.
TEST_F(ConnectTest, KeyGenerationFails) {
  world_.Answer("wg.exe", {"genkey"}, {FakeResponse::Failure(3)});
  ExpectFatalLine(Run({"connect-test"}), "生成 WireGuard 私钥: exit status 3");
  EXPECT_FALSE(Identity());
}

// Failures while listing devices, enrolling or issuing a configuration come before any tunnel
// exists, so nothing is revoked and no tool or route is touched. The device id stays empty until
// enrolment succeeds and then stays dev-1.
TEST_F(ConnectTest, ControlPlaneFailuresBeforeIssuingRevokeNothing) {
  fake_.Set("GET", "/v1/devices", ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"));
  ExpectFatalLine(Run({"connect-test"}), "控制面返回 HTTP 503 (maintenance)");
  // The key pair is kept without a device id.
  ASSERT_TRUE(Identity());
  EXPECT_EQ(Identity()->DeviceID, "");

  fake_.Reset("GET", "/v1/devices");
  fake_.Set("POST", "/v1/devices", ServerReply::Json(409, R"({"error":{"code":"device_limit"}})"));
  ExpectFatalLine(Run({"connect-test"}), "控制面返回 HTTP 409 (device_limit)");

  fake_.Reset("POST", "/v1/devices");
  fake_.Set("POST", "/v1/tunnel-configurations",
            ServerReply::Json(402, R"({"error":{"code":"plan_expired"}})"));
  ExpectFatalLine(Run({"connect-test"}), "控制面返回 HTTP 402 (plan_expired)");
  EXPECT_EQ(Identity()->DeviceID, "dev-1");
  for (const auto& request : fake_.Requests()) EXPECT_NE(request.method, "DELETE");
  EXPECT_TRUE(world_.CallsOf("wireguard.exe").empty());
  EXPECT_TRUE(world_.Routes().empty());
}

// A failed report after a working connection is only a warning on stderr; the run succeeds and the
// record is kept.
TEST_F(ConnectTest, AnUndeliveredReportIsOnlyAWarning) {
  fake_.Set("POST", "/v1/devices/dev-1/diagnostics",
            ServerReply::Json(503, R"({"error":{"code":"unavailable"}})"));
  auto r = Run(kFormal);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "提示：线路联网结果暂时无法上报： 控制面返回 HTTP 503 (unavailable)\n");
  EXPECT_TRUE(Connection());
}

// Two replies are queued: not ready with a 100 ms retry hint, then a 500. The third poll succeeds,
// so an error while waiting is retried rather than fatal.
TEST_F(ConnectTest, RouteReadyWaitPollsUntilReady) {
  fake_.Queue("GET", "/v1/tunnel-configurations/cfg-2/ready",
              ServerReply::Json(200, R"({"ready":false,"retryAfterMillis":100})"));
  fake_.Queue("GET", "/v1/tunnel-configurations/cfg-2/ready",
              ServerReply::Json(500, R"({"error":{"code":"oops"}})"));
  auto r = Run({"connect-test", "--region", "hk", "--route", " sz-1 "});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("正在等待所选中转线路生效……\n" + std::string(kFirstLine)));
  EXPECT_EQ(fake_.RequestsTo("GET", "/v1/tunnel-configurations/cfg-2/ready").size(), 3u);
  auto issue = fake_.RequestsTo("POST", "/v1/tunnel-configurations");
  // The route id is trimmed of its spaces before it is sent.
  EXPECT_EQ(nlohmann::json::parse(issue[0].body)["routeId"], "sz-1");
}

// A connect over a working connection that fails after its install took the old tunnel down
// leaves no record of a connection that is gone, and says so.
TEST_F(ConnectTest, AFailureOverAWorkingConnectionRemovesItsRecord) {
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_TRUE(Connection().has_value());
  // The store takes no new record: its temporary name is taken by a folder.
  std::filesystem::create_directories(StoreDir() + "/connection.dpapi.tmp/held");
  r = Run({"connect", "--region", "hk", "--allow-default-route"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(
      r.err.starts_with("提示：之前的 VPN 连接已在本次连接失败后移除。\n"
                        "错误： 保存连接状态失败: "))
      << r.err;
  // Two lines: the notice that the old connection is gone, then the fatal line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  EXPECT_FALSE(Connection().has_value());
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(Revocations().size(), 1u);
  // The run also leaves no acquisitions file behind.
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/connect-acquisitions.json"));
}

// Without a previous record there is nothing to say.
TEST_F(ConnectTest, AFailureWithoutAPreviousConnectionSaysNothingMore) {
  world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                      {FakeResponse::Failure(1, "refused\r\n")});
  auto r = Run({"connect-test", "--region", "hk"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "错误： 启动 WireGuard 隧道失败: exit status 1: refused\n");
}

}  // namespace
}  // namespace quelmaris::e2e

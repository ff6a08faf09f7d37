// "disconnect" run as a process: the tunnel goes first, then the allocation, the relay helper,
// the owned bypass route and the record, each step carried on past the failure of another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/context.h"
#include "e2e/connect_fixture.h"
#include "sys/machine_lock.h"

namespace quelmaris::e2e {
namespace {

constexpr const char* kRevokedLine = "服务器隧道分配已撤销。";
constexpr const char* kDisconnectedLine = "VPN 已断开。";
constexpr const char* kRevokeWarning =
    "提示：本机 VPN 已断开，但服务器隧道撤销暂时失败，将由网关自动过期回收： ";
constexpr const char* kRouteWarning = "提示：控制面物理网络绕行路由清理失败： ";
constexpr const char* kUnreadableRecordWarning =
    "提示：本机连接记录无法读取，将被删除；TCP/TLS 备用通道进程或控制面绕行路由可能仍未清理： ";

constexpr const char* kForeignStopFileHint =
    "提示：连接记录中的 TCP/TLS 备用通道停止文件不是本程序的路径，未停止任何备用通道进程。\n";

constexpr const char* kRouteNotOursHint =
    "提示：控制面物理网络绕行路由的下一跳或接口与本程序所建的不符，已保留，未删除。\n";

class DisconnectTest : public ConnectTest {
 protected:
  // Running, not merely a zombie left for a parent that does not reap.
  static bool Alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return false;
  }
  // A UDP connection of device "dev-7" whose control-plane route this client made.
  cli::ConnectionState OwnedRouteRecord() const {
    cli::ConnectionState state;
    state.RegionID = "hk";
    state.DeviceID = "dev-7";
    state.ConfigurationID = "cfg-3";
    state.Transport = "udp";
    state.ControlPlaneBypassIP = "198.51.100.20";
    return state;
  }
  void SeedConnected(const cli::ConnectionState& state) {
    world_.SetState(
        {{"services", {{kTunnelService, "RUNNING"}}}, {"routes", {"198.51.100.20/32"}}});
    SaveConnection(state);
  }
  std::vector<testsupport::FakeCall> RouteRemovals() const {
    std::vector<testsupport::FakeCall> calls;
    for (const auto& call : world_.CallsOf("powershell.exe")) {
      for (const auto& arg : call.args) {
        if (arg.find("Remove-NetRoute") != std::string::npos) {
          calls.push_back(call);
          break;
        }
      }
    }
    return calls;
  }
};

TEST_F(DisconnectTest, NothingConnectedPrintsOnlyTheLastLine) {
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(RouteRemovals().empty());
}

TEST_F(DisconnectTest, TakesDownAUDPConnectionAndRevokesIt) {
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(Connection()->ControlPlaneBypassIP, "127.0.0.1");
  ASSERT_EQ(world_.Routes(), std::vector<std::string>{"127.0.0.1/32"});
  world_.ClearCalls();
  fake_.ClearRequests();

  r = Run({"disconnect", "ignored", "--words"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(RouteRemovals().size(), 1u);
  EXPECT_FALSE(Connection());
  // The session and the device identity stay for the next connection.
  EXPECT_TRUE(Identity());
  EXPECT_EQ(RecordJson("session").value("AccessToken", ""), kToken);

  const auto revocations = Revocations("dev-1");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // The tunnel went before anything else.
  const auto calls = world_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].tool, "wireguard.exe");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/uninstalltunnelservice", "QuelmarisVPN"}));
}

TEST_F(DisconnectTest, StopsTheRelayHelperAndRemovesItsStopFile) {
  OfferRelay();
  auto r = Run({"connect", "--region", "hk", "--allow-default-route", "--force-tcp-fallback"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto state = Connection();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Transport, "tcp_tls");
  ASSERT_GT(state->TCPRelayPID, 0);
  ASSERT_FALSE(state->TCPRelayStopFile.empty());
  ASSERT_EQ(Helpers(), std::vector<pid_t>{static_cast<pid_t>(state->TCPRelayPID)});
  ASSERT_TRUE(relay_.WaitForSessions(1, 5s));

  r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
  EXPECT_TRUE(Helpers().empty());
  EXPECT_FALSE(Alive(static_cast<pid_t>(state->TCPRelayPID)));
  EXPECT_FALSE(std::filesystem::exists(state->TCPRelayStopFile));
  EXPECT_TRUE(relay_.WaitForNoSessions(5s));
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_FALSE(Connection());
}

// The record can be written by any program of the user: one that names the running helper
// with a stop file of no helper of ours must not have it ended.
TEST_F(DisconnectTest, ARecordWithAStopFileNotOursStopsNoHelper) {
  OfferRelay();
  auto r = Run({"connect", "--region", "hk", "--allow-default-route", "--force-tcp-fallback"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto state = Connection();
  ASSERT_TRUE(state);
  const auto pid = static_cast<pid_t>(state->TCPRelayPID);
  ASSERT_EQ(Helpers(), std::vector<pid_t>{pid});
  ASSERT_TRUE(relay_.WaitForSessions(1, 5s));
  const std::string ownStopFile = state->TCPRelayStopFile;
  state->TCPRelayStopFile = RuntimeDir() + "/../forged.stop";
  SaveConnection(*state);
  fake_.ClearRequests();

  r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
  EXPECT_EQ(r.err, std::string(kForeignStopFileHint));
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(Helpers(), std::vector<pid_t>{pid});
  EXPECT_FALSE(std::filesystem::exists(ownStopFile));
  // The rest went on.
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_EQ(Revocations(state->DeviceID).size(), 1u);
  EXPECT_FALSE(Connection());
}

TEST_F(DisconnectTest, WithoutAUsableSessionTheLocalSideStillGoesSilently) {
  struct Case {
    const char* name;
    std::function<void(DisconnectTest&)> session;
  };
  const std::vector<Case> cases = {
      {"expired", [this](DisconnectTest&) { this->SaveSession(Time::Now().Add(-1min)); }},
      {"missing",
       [this](DisconnectTest&) { ASSERT_EQ(this->Store().Delete("session"), std::nullopt); }},
      {"empty token",
       [this](DisconnectTest&) {
         controlplane::Session session;
         session.ExpiresAt = Time::Now().Add(1h);
         ASSERT_EQ(cli::saveSession(this->Store(), session), std::nullopt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedConnected(OwnedRouteRecord());
    c.session(*this);
    fake_.ClearRequests();
    world_.ClearCalls();

    auto r = Run({"disconnect"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fake_.Requests().empty());
    EXPECT_EQ(world_.ServiceState(), "");
    EXPECT_TRUE(world_.Routes().empty());
    EXPECT_EQ(RouteRemovals().size(), 1u);
    EXPECT_FALSE(Connection());
  }
}

TEST_F(DisconnectTest, ARouteThatWasNotOwnedStays) {
  auto state = OwnedRouteRecord();
  state.ControlPlaneBypassIP.clear();
  SeedConnected(state);
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
  EXPECT_TRUE(RouteRemovals().empty());
  EXPECT_EQ(Revocations("dev-7").size(), 1u);
  EXPECT_FALSE(Connection());
}

TEST_F(DisconnectTest, AFailedRevocationIsAWarningAndTheRestGoesOn) {
  SeedConnected(OwnedRouteRecord());
  fake_.Set("DELETE", "/v1/tunnel-configurations/dev-7",
            testsupport::ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"));
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
  EXPECT_EQ(r.err, std::string(kRevokeWarning) + "控制面返回 HTTP 503 (maintenance)\n");
  EXPECT_EQ(Revocations("dev-7").size(), 1u);
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_FALSE(Connection());
}

TEST_F(DisconnectTest, AFailedRouteRemovalIsAWarningAndTheRecordStillGoes) {
  SeedConnected(OwnedRouteRecord());
  world_.AnswerContaining("powershell.exe", "Remove-NetRoute",
                          {testsupport::FakeResponse::Failure(1, "route is busy")});
  world_.WriteScenario();
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
  EXPECT_EQ(r.err, std::string(kRouteWarning) +
                       "移除控制面物理网络绕行路由: exit status 1: route is busy\n");
  EXPECT_FALSE(Connection());
}

// Any program of the user can write the record: a ControlPlaneBypassIP naming a host route that
// does not go where our bypass route would go now must not have that route deleted.
TEST_F(DisconnectTest, ARecordedRouteThatIsNotOursStays) {
  struct Case {
    const char* name;
    nlohmann::json via;
  };
  for (const auto& c :
       {Case{"other next hop", {{"nextHop", "10.9.9.9"}, {"interfaceIndex", 7}}},
        Case{"other interface", {{"nextHop", "192.0.2.1"}, {"interfaceIndex", 3}}}}) {
    SCOPED_TRACE(c.name);
    SeedConnected(OwnedRouteRecord());
    auto state = world_.State();
    state["routeVia"] = {{"198.51.100.20/32", c.via}};
    world_.SetState(state);
    world_.ClearCalls();
    fake_.ClearRequests();

    auto r = Run({"disconnect"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
    EXPECT_EQ(r.err, kRouteNotOursHint);
    EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
    EXPECT_EQ(RouteRemovals().size(), 1u);
    EXPECT_EQ(world_.ServiceState(), "");
    EXPECT_FALSE(Connection());
  }
}

TEST_F(DisconnectTest, WhenTheTunnelCannotBeRemovedNothingElseChanges) {
  SeedConnected(OwnedRouteRecord());
  world_.Answer("wireguard.exe", {"/uninstalltunnelservice", "QuelmarisVPN"},
                {testsupport::FakeResponse::Failure(1, "", "Access is denied.")});
  world_.WriteScenario();
  auto r = Run({"disconnect"});
  ExpectFatalLine(r, "停止 WireGuard 隧道失败: exit status 1");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
  EXPECT_TRUE(RouteRemovals().empty());
  ASSERT_TRUE(Connection());
  EXPECT_EQ(Connection()->DeviceID, "dev-7");
}

TEST_F(DisconnectTest, WithoutWireGuardNothingChanges) {
  SeedConnected(OwnedRouteRecord());
  std::filesystem::remove_all(world_.ProgramFiles() + "/WireGuard");
  ExpectFatalLine(Run({"disconnect"}), "未找到官方 WireGuard for Windows");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(Connection());
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
}

TEST_F(DisconnectTest, AnUnreadableRecordIsRemovedWithoutRevokingAnything) {
  SeedConnected(OwnedRouteRecord());
  std::ofstream(StoreDir() + "/connection.dpapi", std::ios::binary | std::ios::trunc)
      << "not a protected record";
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
  // What the record named (a relay helper, a route) is left as it is: the user is told.
  EXPECT_TRUE(r.err.starts_with(std::string(kUnreadableRecordWarning) + "Windows DPAPI 解密失败: "))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"198.51.100.20/32"});
  EXPECT_FALSE(std::filesystem::exists(StoreDir() + "/connection.dpapi"));
}

TEST_F(DisconnectTest, NoRecordAtAllIsNoWarning) {
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A connect cut off before its clean-up (power loss, a killed console) left the key on disk.
TEST_F(DisconnectTest, AConfigurationLeftOnDiskIsWipedAndRemoved) {
  std::filesystem::create_directories(RuntimeDir());
  const std::string conf = RuntimeDir() + "/QuelmarisVPN.conf";
  std::ofstream(conf) << "PrivateKey = left behind";
  const int peek = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(peek, 0);
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(conf));
  std::string bytes(24, 'x');
  EXPECT_EQ(::pread(peek, bytes.data(), bytes.size(), 0), 24);
  EXPECT_EQ(bytes, std::string(24, '\0'));
  ::close(peek);
}

// The user (uid 65534; the test runs as root, standing in for the elevated run) put a link of
// theirs above the runtime folder, at the store's level or higher, to somebody else's folder
// that holds a "runtime" with a configuration in it: that folder keeps its bits and the file
// its bytes.
TEST_F(DisconnectTest, ALinkAboveTheRuntimeFolderNeverReachesWhereItPoints) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  struct Case {
    const char* name;
    const char* link;    // under the user's folder
    const char* target;  // under the other folder
  };
  for (const Case& c : {Case{"at the store", "Local/QuelmarisVPN", "Local/QuelmarisVPN"},
                        Case{"two levels up", "Local", "Local"}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir place;
    const std::string user = place.Join("user");
    const std::string other = place.Join("other");
    const std::string otherRuntime = other + "/Local/QuelmarisVPN/runtime";
    const std::string otherConf = otherRuntime + "/QuelmarisVPN.conf";
    std::filesystem::create_directories(otherRuntime);
    std::filesystem::create_directories(user + "/Local");
    ASSERT_EQ(::chmod(otherRuntime.c_str(), 0755), 0);
    std::ofstream(otherConf) << "PrivateKey = of somebody else";
    ASSERT_EQ(::chmod(otherConf.c_str(), 0644), 0);
    std::filesystem::remove(user + "/" + c.link);
    ASSERT_EQ(::symlink((other + "/" + c.target).c_str(), (user + "/" + c.link).c_str()), 0);
    for (const std::string& path : {user, user + "/Local"}) {
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown((user + "/" + c.link).c_str(), 65534, 65534), 0);

    auto env = Env();
    env.Set("LOCALAPPDATA", user + "/Local");
    auto r = testsupport::RunProgram(QUELMARIS_EXE, {"disconnect"}, env, {}, 90s);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
    struct stat st {};
    ASSERT_EQ(::stat(otherRuntime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::ifstream in(otherConf, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PrivateKey = of somebody else");
  }
}

// Every step of disconnect undoes something: Ctrl+C does not cut them short.
TEST_F(DisconnectTest, CtrlCDoesNotCutTheStepsShort) {
  SeedConnected(OwnedRouteRecord());
  testsupport::FakeResponse slow = testsupport::FakeResponse::Builtin();
  slow.sleepMs = 1000;
  world_.AnswerPrefix("wireguard.exe", {"/uninstalltunnelservice"}, {slow});
  testsupport::RunningProgram program(QUELMARIS_EXE, {"disconnect"}, Env());
  for (int i = 0; i < 500 && world_.CallsOf("wireguard.exe").empty(); ++i) {
    if (program.WaitFor(10ms)) break;
  }
  ASSERT_FALSE(world_.CallsOf("wireguard.exe").empty());
  program.SignalGroup(SIGINT);
  program.WaitFor(100ms);
  program.SignalGroup(SIGINT);
  auto r = program.Finish(60s);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kRevokedLine, kDisconnectedLine}));
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(Revocations("dev-7").size(), 1u);
  EXPECT_FALSE(Connection().has_value());
}

// A revocation that fails is said once, where it fails, and kept: the next command that reaches
// the control plane makes it, silently, and then forgets it.
TEST_F(DisconnectTest, AFailedRevocationIsRetriedByTheNextCommandOnly) {
  SeedConnected(OwnedRouteRecord());
  fake_.Queue("DELETE", "/v1/tunnel-configurations/dev-7",
              testsupport::ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"));
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
  EXPECT_TRUE(r.err.starts_with(kRevokeWarning)) << r.err;
  EXPECT_EQ(Revocations("dev-7").size(), 1u);

  r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Revocations("dev-7").size(), 2u);

  r = Run({"disconnect"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Revocations("dev-7").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/connect-acquisitions.json"));
}

// Still owed after a retry that fails again, without a word; a connect releases it before its own.
TEST_F(DisconnectTest, ARevocationStillFailingStaysOwedForConnect) {
  SeedConnected(OwnedRouteRecord());
  const auto refused = testsupport::ServerReply::Json(503, R"({"error":{"code":"maintenance"}})");
  fake_.Queue("DELETE", "/v1/tunnel-configurations/dev-7", refused);
  fake_.Queue("DELETE", "/v1/tunnel-configurations/dev-7", refused);
  auto r = Run({"disconnect"});
  EXPECT_TRUE(r.err.starts_with(kRevokeWarning)) << r.err;
  r = Run({"disconnect"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Revocations("dev-7").size(), 2u);

  r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Revocations("dev-7").size(), 3u);
  EXPECT_TRUE(Revocations("dev-1").empty());
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/connect-acquisitions.json"));
}

// The release that a failed connect owes is made by heartbeat, but never that of the device the
// recorded connection runs on.
TEST_F(DisconnectTest, HeartbeatRetriesOwedRevocationsButNotTheConnectionsOwn) {
  world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                      {testsupport::FakeResponse::Failure(1, "refused\r\n")});
  fake_.Queue("DELETE", "/v1/tunnel-configurations/dev-1",
              testsupport::ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"));
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "错误： 启动 WireGuard 隧道失败: exit status 1: refused\n");
  EXPECT_EQ(Revocations("dev-1").size(), 1u);

  // A record that names the device keeps its allocation.
  cli::ConnectionState state = OwnedRouteRecord();
  state.DeviceID = "dev-1";
  SaveConnection(state);
  r = Run({"heartbeat"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(Revocations("dev-1").size(), 1u);

  ASSERT_EQ(Store().Delete(cli::kConnectionRecord), std::nullopt);
  {
    // While a command that writes the same record runs, the retry waits for a later heartbeat.
    auto held = sys::MachineLock::Acquire(RuntimeDir(), "QuelmarisVPN-machine-commands",
                                          std::chrono::milliseconds(0), Context::Background());
    ASSERT_TRUE(held.has_value());
    r = Run({"heartbeat"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Revocations("dev-1").size(), 1u);
  }
  r = Run({"heartbeat"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Revocations("dev-1").size(), 2u);
  r = Run({"heartbeat"});
  EXPECT_EQ(Revocations("dev-1").size(), 2u);
}

// A record that stays behind would name a connection that is gone: disconnect says so, and still
// undoes everything else.
TEST_F(DisconnectTest, ARecordThatCannotBeDeletedIsSaid) {
  world_.SetServiceState("RUNNING");
  std::filesystem::create_directories(StoreDir() + "/connection.dpapi/held");
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({kDisconnectedLine}));
  EXPECT_EQ(world_.ServiceState(), "");
  const std::string hint = "提示：本机连接记录无法删除，status 可能仍会显示已断开的连接： ";
  const auto at = r.err.find(hint);
  ASSERT_NE(at, std::string::npos) << r.err;
  // After the line about the record that cannot be read, as the last line.
  EXPECT_TRUE(r.err.starts_with(kUnreadableRecordWarning)) << r.err;
  EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

}  // namespace
}  // namespace quelmaris::e2e

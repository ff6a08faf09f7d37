// connect killed outright (SIGKILL, as a power loss or TerminateProcess leaves it) while each slow
// step is under way: the next disconnect, or the next connect, undoes exactly what the run had
// made (allocation, route, tunnel, relay helper) before anything else, and says so once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/acquisition_record.h"
#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;

constexpr const char* kRecoveredHint =
    "提示：已清理上次中断的连接留下的隧道、路由、备用通道进程或服务器分配。\n";
constexpr const char* kRecord = "connect-acquisitions.json";

const std::vector<std::string> kFormal = {"connect", "--region", "hk", "--allow-default-route"};

// The port of a relay that takes connections and never answers, made for each test.
std::uint16_t SilentRelayPort();

struct KillCase {
  std::string name;
  std::function<void(ConnectTest&)> setup;
  std::vector<std::string> args;
  // True once connect is in the middle of the step.
  std::function<bool(const ConnectTest&)> reached;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

FakeResponse slowBuiltin() {
  FakeResponse slow = FakeResponse::Builtin();
  slow.sleepMs = 20000;
  return slow;
}

bool recordHolds(const ConnectTest& t, const std::string& text) {
  std::ifstream in(t.RuntimeDir() + "/" + kRecord);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str().find(text) != std::string::npos;
}

std::vector<KillCase> killCases() {
  return {
      {"WhileTheRouteIsWaitedFor",
       [](ConnectTest& t) {
         t.fake_.Configure([](testsupport::FakeScenario& s) { s.ready = false; });
       },
       {"connect", "--region", "hk", "--route", "sz-1", "--allow-default-route"},
       [](const ConnectTest& t) {
         for (const auto& request : t.fake_.Requests()) {
           if (request.path.ends_with("/ready")) return true;
         }
         return false;
       }},
      {"WhileTheRouteIsMade",
       [](ConnectTest& t) {
         t.world_.AnswerContaining("powershell.exe", "New-NetRoute", {slowBuiltin()});
       },
       kFormal, [](const ConnectTest& t) { return !t.world_.Routes().empty(); }},
      {"WhileTheTunnelIsInstalled",
       [](ConnectTest& t) {
         t.world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"}, {slowBuiltin()});
       },
       kFormal,
       [](const ConnectTest& t) {
         return t.world_.ServiceState() == "RUNNING" &&
                std::filesystem::exists(t.RuntimeDir() + "/QuelmarisVPN.conf");
       }},
      {"WhileTheRelayHelperGetsReady",
       [](ConnectTest& t) {
         t.BreakUDP();
         // A relay that takes the connection and never answers: the helper never gets ready.
         t.OfferRelay("wss://localhost:" + std::to_string(SilentRelayPort()) + "/relay");
       },
       kFormal,
       [](const ConnectTest& t) { return recordHolds(t, "\"pid\"") && !t.Helpers().empty(); }},
      {"WhileTheRelayTunnelIsInstalled",
       [](ConnectTest& t) {
         t.OfferRelay();
         t.world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"},
                               {FakeResponse::Builtin(), slowBuiltin()});
       },
       {"connect", "--region", "hk", "--allow-default-route", "--force-tcp-fallback"},
       [](const ConnectTest& t) {
         return t.world_.State().value("installCount", 0) >= 2 && !t.Helpers().empty();
       }},
  };
}

class ConnectKilledTest : public ConnectTest,
                          public ::testing::WithParamInterface<std::tuple<KillCase, bool>> {
 protected:
  void SetUp() override {
    silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent_, 8), 0);
    ASSERT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    silentPort = ntohs(address.sin_port);
  }
  void TearDown() override { ::close(silent_); }

  // Starts connect, waits for the step, and kills the process group outright.
  void KillDuring(const KillCase& c) {
    c.setup(*this);
    testsupport::RunningProgram program(QUELMARIS_EXE, c.args, Env());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool ended = false;
    while (!c.reached(*this) && std::chrono::steady_clock::now() < deadline) {
      if (program.WaitFor(20ms)) {
        ended = true;
        break;
      }
    }
    ASSERT_FALSE(ended) << "ended before the step was reached: " << program.Err();
    ASSERT_TRUE(c.reached(*this)) << program.Out();
    program.SignalGroup(SIGKILL);
    const auto killed = program.Finish(10s);
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(RuntimeDir() + "/" + kRecord));
    // What the next command sees from now on: the steps behave again.
    world_.Scenario()["rules"] = nlohmann::json::array();
    world_.WriteScenario();
    fake_.Configure([this](testsupport::FakeScenario& s) {
      s.ready = true;
      s.peerEndpoint = gateway_.Address();
      s.tcpFallbackURL.clear();
    });
    world_.ClearCalls();
  }

  // Nothing of the run's own is left in the runtime folder.
  void ExpectNoRunFiles() const {
    for (const auto& entry : std::filesystem::directory_iterator(RuntimeDir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("connect-acquisitions")) << name;
      EXPECT_FALSE(name.starts_with("tcp-relay-")) << name;
      EXPECT_NE(name, "QuelmarisVPN.conf");
    }
  }

 public:
  static inline std::uint16_t silentPort = 0;

 private:
  int silent_ = -1;
};

std::uint16_t SilentRelayPort() { return ConnectKilledTest::silentPort; }

TEST_P(ConnectKilledTest, TheNextCommandUndoesWhatTheRunMade) {
  const auto& [c, thenConnect] = GetParam();
  KillDuring(c);
  if (HasFatalFailure()) return;

  if (!thenConnect) {
    auto r = Run({"disconnect"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, Lines({"VPN 已断开。"}));
    EXPECT_EQ(r.err, kRecoveredHint);
    EXPECT_EQ(world_.ServiceState(), "");
    EXPECT_TRUE(world_.Routes().empty());
    EXPECT_TRUE(Helpers().empty());
    EXPECT_EQ(Revocations().size(), 1u);
    ExpectNoRunFiles();
    // Said once: the next disconnect finds nothing left to undo.
    r = Run({"disconnect"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Revocations().size(), 1u);
    return;
  }

  auto r = Run(kFormal);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, kRecoveredHint);
  EXPECT_TRUE(r.out.starts_with(Lines({kFirstLine}))) << r.out;
  // The allocation of the killed run was released before the new one was issued.
  EXPECT_EQ(Revocations().size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("POST", "/v1/tunnel-configurations").size(), 2u);
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  EXPECT_TRUE(Helpers().empty());
  // The route the killed run made was removed and made anew: it is this connection's own.
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"127.0.0.1/32"});
  EXPECT_EQ(Connection().value_or(cli::ConnectionState{}).ControlPlaneBypassIP, "127.0.0.1");
  ExpectNoRunFiles();

  r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_EQ(world_.ServiceState(), "");
}

INSTANTIATE_TEST_SUITE_P(Steps, ConnectKilledTest,
                         ::testing::Combine(::testing::ValuesIn(killCases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "ThenConnect" : "ThenDisconnect");
                         });

// A run killed after its record was saved had finished: its tunnel is the connection's, and
// nothing of it is undone.
TEST_F(ConnectTest, ARunKilledAfterItsRecordWasSavedKeepsItsConnection) {
  auto r = Run(kFormal);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto state = Connection().value();
  cli::AcquisitionRecord left;
  left.acquired = {cli::Acquisition::ForAllocation("dev-1"),
                   cli::Acquisition::ForBypassRoute("127.0.0.1"), cli::Acquisition::ForTunnel()};
  left.configurationID = state.ConfigurationID;
  ASSERT_EQ(cli::saveAcquisitions(RuntimeDir(), left), std::nullopt);
  fake_.ClearRequests();
  r = Run({"renew", "--allow-default-route"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Revocations().empty());
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"127.0.0.1/32"});
  EXPECT_EQ(world_.ServiceState(), "RUNNING");
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/" + kRecord));
}

// A record that cannot be read says so and goes; the command carries on.
TEST_F(ConnectTest, ADamagedInterruptionRecordIsReportedAndRemoved) {
  std::filesystem::create_directories(RuntimeDir());
  std::ofstream(RuntimeDir() + "/" + kRecord) << "{\"acquired\":[{\"kind\":\"firewall\"}]}";
  auto r = Run({"disconnect"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, Lines({"VPN 已断开。"}));
  EXPECT_TRUE(r.err.starts_with("提示：上次中断的连接留下的记录无法读取，已删除： ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(RuntimeDir() + "/" + kRecord));
}

}  // namespace
}  // namespace quelmaris::e2e

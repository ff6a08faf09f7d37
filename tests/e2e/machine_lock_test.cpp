// Two commands that change the machine, started at once: the second waits for the first instead
// of undoing what it builds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;

// Adds helpers that read the fake world's record of tool calls, so the tests can see what connect
// and disconnect did to the machine.
class MachineLockTest : public ConnectTest {
 protected:
  // True only if some recorded call of `tool` had exactly these arguments in this order; a call
  // with extra or fewer arguments does not match.
  bool Called(const std::string& tool, const std::vector<std::string>& args) const {
    for (const auto& call : world_.CallsOf(tool)) {
      if (call.args == args) return true;
    }
    return false;
  }
  // Counts the wireguard.exe calls whose first argument is /uninstalltunnelservice; a rise while
  // connect still runs would mean disconnect tore the tunnel down under it.
  std::size_t Removals() const {
    std::size_t n = 0;
    for (const auto& call : world_.CallsOf("wireguard.exe")) {
      if (!call.args.empty() && call.args[0] == "/uninstalltunnelservice") ++n;
    }
    return n;
  }
};

TEST_F(MachineLockTest, ADisconnectDuringTheHandshakeWaitWaitsForTheConnect) {
  // The first look for a handshake takes a while: connect is held in its handshake wait.
  FakeResponse slow = FakeResponse::Builtin();
  // Two seconds is long enough for disconnect to be started and seen blocked several times at the
  // 20 ms polls below.
  slow.sleepMs = 2000;
  world_.AnswerPrefix("wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"}, {slow});
  testsupport::RunningProgram connect(QUELMARIS_EXE,
                                      {"connect", "--region=hk", "--allow-default-route"}, Env());
  // One deadline covers both wait loops, so the whole test gives up after 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop has no body: the condition polls every 20 ms until the handshake query is seen, the
  // deadline passes, or connect exits (WaitFor returns true).
  while (!Called("wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"}) &&
         std::chrono::steady_clock::now() < deadline && !connect.WaitFor(20ms)) {
  }
  // If connect ended or time ran out before the query, there is nothing to race against, so the
  // test stops here.
  ASSERT_TRUE(Called("wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"})) << connect.Err();
  // Taken after connect's own steps, so only a removal by disconnect could raise the count.
  const std::size_t removalsBefore = Removals();

  testsupport::RunningProgram disconnect(QUELMARIS_EXE, {"disconnect"}, Env());
  bool connectEnded = false;
  // Each 20 ms round while connect runs checks that disconnect has neither ended (WaitFor(0ms)
  // only looks) nor removed the tunnel.
  while (!connectEnded && std::chrono::steady_clock::now() < deadline) {
    connectEnded = connect.WaitFor(20ms);
    if (!connectEnded) {
      ASSERT_FALSE(disconnect.WaitFor(0ms))
          << "disconnect ended while connect ran: " << disconnect.Err();
      ASSERT_EQ(Removals(), removalsBefore) << "disconnect removed the tunnel under connect";
    }
  }
  auto connected = connect.Finish(60s);
  EXPECT_EQ(connected.exitStatus, 0) << connected.err;
  EXPECT_EQ(connected.out,
            Lines({kFirstLine, "VPN 已连接：地区=hk，配置有效期至 2099-01-01T09:00:00+08:00"}));
  EXPECT_EQ(connected.err, "");

  // Disconnect is collected only after connect, and then must have undone all of it: no service,
  // no routes, no saved connection.
  auto disconnected = disconnect.Finish(60s);
  EXPECT_EQ(disconnected.exitStatus, 0) << disconnected.err;
  EXPECT_EQ(disconnected.out, Lines({"服务器隧道分配已撤销。", "VPN 已断开。"}));
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  // Exactly one revocation: the allocation connect made was revoked once by disconnect.
  EXPECT_EQ(Revocations().size(), 1u);
  EXPECT_FALSE(Connection().has_value());
}

// Commands that only look take no lock: status answers while connect holds it.
TEST_F(MachineLockTest, AReadingCommandDoesNotWait) {
  FakeResponse slow = FakeResponse::Builtin();
  // Three seconds keeps connect holding the lock well past the time status needs.
  slow.sleepMs = 3000;
  world_.AnswerPrefix("wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"}, {slow});
  testsupport::RunningProgram connect(QUELMARIS_EXE,
                                      {"connect", "--region=hk", "--allow-default-route"}, Env());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!Called("wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"}) &&
         std::chrono::steady_clock::now() < deadline && !connect.WaitFor(20ms)) {
  }
  auto status = Run({"status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  // If connect had already ended, status might simply have waited for it, and a pass would show
  // nothing.
  EXPECT_FALSE(connect.WaitFor(0ms)) << "connect ended before status did: the test proves nothing";
  // The result is not checked; this only makes sure connect ends before the fixture goes away.
  connect.Finish(60s);
}

}  // namespace
}  // namespace quelmaris::e2e

// Ctrl+C (SIGINT to the console's process group) in the middle of connect: the same undo as a
// failure runs, a second Ctrl+C does not cut it short, and nothing is left behind.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connect_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;

class ConnectInterruptTest : public ConnectTest {
 protected:
  // Runs the command, presses Ctrl+C once `reached` says the slow step is under way and once
  // more while the command undoes its work, and waits for it to end.
  testsupport::ProgramResult InterruptWhen(const std::vector<std::string>& args,
                                           const std::function<bool()>& reached) {
    testsupport::RunningProgram program(QUELMARIS_EXE, args, Env());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool ended = false;
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
      if (program.WaitFor(20ms)) {
        ended = true;
        break;
      }
    }
    EXPECT_FALSE(ended) << "ended before the step was reached: " << program.Err();
    EXPECT_TRUE(reached()) << program.Out();
    program.SignalGroup(SIGINT);
    if (!program.WaitFor(200ms)) program.SignalGroup(SIGINT);
    return program.Finish(60s);
  }

  bool Called(const std::string& tool, const std::vector<std::string>& args) const {
    for (const auto& call : world_.CallsOf(tool)) {
      if (call.args == args) return true;
    }
    return false;
  }

  void ExpectNothingLeft(const testsupport::ProgramResult& r) const {
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("错误： ")) << r.err;
    EXPECT_NE(r.err.find("context canceled"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(RuntimeDir() + "/QuelmarisVPN.conf")));
    EXPECT_EQ(world_.ServiceState(), "");
    EXPECT_TRUE(world_.Routes().empty());
    EXPECT_EQ(Revocations().size(), 1u);
    EXPECT_TRUE(Helpers().empty());
    EXPECT_FALSE(Connection().has_value());
  }
};

TEST_F(ConnectInterruptTest, WhileTheTunnelServiceIsInstalled) {
  FakeResponse slow = FakeResponse::Builtin();
  slow.sleepMs = 1500;
  world_.AnswerPrefix("wireguard.exe", {"/installtunnelservice"}, {slow});
  auto r = InterruptWhen({"connect-test"}, [&] {
    return world_.ServiceState() == "RUNNING" &&
           std::filesystem::exists(RuntimeDir() + "/QuelmarisVPN.conf");
  });
  ExpectNothingLeft(r);
}

TEST_F(ConnectInterruptTest, WhileWaitingForTheHandshake) {
  BreakUDP();
  auto r = InterruptWhen({"connect-test"}, [&] {
    return Called("wg.exe", {"show", "QuelmarisVPN", "latest-handshakes"});
  });
  ExpectNothingLeft(r);
}

TEST_F(ConnectInterruptTest, WhileCheckingConnectivity) {
  auto page = testsupport::ConnectivitySites::Page(200, 1024);
  page.delay = 3s;
  sites_.SetDefault(page);
  auto r = InterruptWhen({"connect", "--allow-default-route"},
                         [&] { return !sites_.ConnectTargets().empty(); });
  ExpectNothingLeft(r);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ConnectInterruptTest, WhileTheRelayHelperStarts) {
  BreakUDP();
  // A relay that takes the connection and never answers: the helper never gets ready.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  OfferRelay("wss://localhost:" + std::to_string(ntohs(address.sin_port)) + "/relay");
  auto r = InterruptWhen({"connect", "--allow-default-route"}, [&] { return !Helpers().empty(); });
  ::close(silent);
  ExpectNothingLeft(r);
}

// After a console close the system ends the process within seconds: the key is gone before the
// slower removal of the tunnel begins, not after it.
TEST_F(ConnectInterruptTest, TheKeyGoesBeforeTheTunnel) {
  // The service never reads its configuration, so the run waits in the install step.
  world_.AnswerPrefix("wg.exe", {"show", "QuelmarisVPN"}, {FakeResponse::Failure(1)});
  FakeResponse slow = FakeResponse::Builtin();
  slow.sleepMs = 1500;
  // Once before the install, then the undo's.
  world_.AnswerPrefix("wireguard.exe", {"/uninstalltunnelservice"},
                      {FakeResponse::Builtin(), slow});
  const std::string conf = RuntimeDir() + "/QuelmarisVPN.conf";
  auto removals = [&] {
    std::size_t n = 0;
    for (const auto& call : world_.CallsOf("wireguard.exe")) {
      if (call.args.at(0) == "/uninstalltunnelservice") ++n;
    }
    return n;
  };
  testsupport::RunningProgram program(QUELMARIS_EXE, {"connect-test"}, Env());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(world_.ServiceState() == "RUNNING" && std::filesystem::exists(conf)) &&
         std::chrono::steady_clock::now() < deadline && !program.WaitFor(20ms)) {
  }
  ASSERT_EQ(world_.ServiceState(), "RUNNING") << program.Err();
  program.SignalGroup(SIGINT);
  while (removals() < 2 && std::chrono::steady_clock::now() < deadline && !program.WaitFor(10ms)) {
  }
  ASSERT_EQ(removals(), 2u) << program.Err();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(conf)))
      << "the key was still on disk while the tunnel was being removed";
  ExpectNothingLeft(program.Finish(60s));
}

// A run cut off before its clean-up (power loss, a killed console) left the key on disk: the next
// connect wipes it first, even when it fails itself before it installs anything.
TEST_F(ConnectInterruptTest, AConfigurationLeftOnDiskIsWipedFirst) {
  std::filesystem::create_directories(RuntimeDir());
  const std::string conf = RuntimeDir() + "/QuelmarisVPN.conf";
  std::ofstream(conf) << "PrivateKey = left behind";
  const int peek = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(peek, 0);
  fake_.Set("GET", "/v1/devices", testsupport::ServerReply::Json(500, ""));
  auto r = Run({"connect-test"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(conf));
  std::string bytes(24, 'x');
  EXPECT_EQ(::pread(peek, bytes.data(), bytes.size(), 0), 24);
  EXPECT_EQ(bytes, std::string(24, '\0'));
  ::close(peek);
}

}  // namespace
}  // namespace quelmaris::e2e

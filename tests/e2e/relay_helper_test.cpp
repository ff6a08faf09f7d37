// The program run as the relay helper: its flags, its session check, its fatal line, a relay
// that outlives the command deadline, and a relay that heals after the server dropped it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "base/time.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "e2e/relayed_connection_fixture.h"
#include "securestore/store.h"
#include "support/fake_tools.h"
#include "support/relay_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/files.h"

namespace quelmaris {
namespace {

using namespace std::chrono_literals;
using testsupport::Environment;
using testsupport::ProgramResult;

// Shared by the saved session and the relay server's options, so the server accepts the helper
// only when the session carries it.
constexpr const char* kToken = "tok-e2e-helper-41c9";

// WireGuard's side of the relay: a UDP socket on 127.0.0.1.
class LoopbackPeer {
 public:
  // Port stays 0 from the zeroed address, so the kernel picks a free loopback port; CLOEXEC keeps
  // the socket out of started programs.
  LoopbackPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Copying is deleted so no two objects close the same descriptor.
  ~LoopbackPeer() { ::close(fd_); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Sends `payload` to "127.0.0.1:<port>" and returns what comes back within 3 seconds.
  std::optional<std::string> Exchange(const std::string& address, const std::string& payload) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A partial send counts as failure.
    if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa) != static_cast<ssize_t>(payload.size())) {
      return std::nullopt;
    }
    pollfd pfd{fd_, POLLIN, 0};
    // Waits up to 3000 ms for one readable datagram; a timeout or poll error gives nullopt.
    if (::poll(&pfd, 1, 3000) != 1) return std::nullopt;
    // 65536 bytes hold any UDP datagram whole; the string is then cut to the length received.
    std::string reply(65536, '\0');
    ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
    if (n < 0) return std::nullopt;
    reply.resize(static_cast<std::size_t>(n));
    return reply;
  }

 private:
  int fd_;
};

class RelayHelperProcess : public ::testing::Test {
 protected:
  // Members build in declaration order, so ca_ and gateway_ exist before server_ uses the leaf
  // certificate and gateway address, and world_ before store_ asks for LocalAppData.
  RelayHelperProcess()
      : server_(testsupport::RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile,
                                                kToken, gateway_.Address()}),
        store_(securestore::Store::New(sys::JoinPath(world_.LocalAppData(), "QuelmarisVPN"))) {
    world_.InstallSystemTools();
    // This process writes the session with the same per-user key the helper reads it with.
    home_.Set("HOME", root_.Path());
  }

  // The API URL is removed so the helper learns its relay only from --url; SSL_CERT_FILE lets it
  // trust the test CA.
  Environment Env() const {
    Environment env = Environment::Current();
    world_.ApplyTo(env);
    env.Set("HOME", root_.Path());
    env.Set("SSL_CERT_FILE", ca_.CACertFile());
    env.Unset("QUELMARIS_API_URL");
    return env;
  }

  // Only token and expiry are filled; saveSession returns an empty optional on success, which
  // ASSERT_FALSE checks.
  void SaveSession(const std::string& token, Time expiresAt) {
    controlplane::Session session;
    session.AccessToken = SecretBytes(token);
    session.ExpiresAt = expiresAt;
    ASSERT_FALSE(cli::saveSession(store_, session));
  }

  // Double-dash and single-dash flag forms are mixed on purpose to show both parse; listen port 0
  // lets the helper choose.
  std::vector<std::string> HelperArgs(const std::string& url) const {
    return {"tcp-relay-helper", "--url",        url,     "--listen",
            "127.0.0.1:0",      "--ready-file", Ready(), "-stop-file=" + Stop()};
  }
  std::string Ready() const { return root_.Join("runtime/tcp-relay-e2e.ready"); }
  std::string Stop() const { return root_.Join("runtime/tcp-relay-e2e.stop"); }

  // The listen address from the ready file, once the helper wrote it.
  std::optional<std::string> WaitUntilReady(testsupport::RunningProgram& helper) const {
    // Up to 100 rounds of 100 ms, about 10 seconds; returns at once with nullopt if the helper
    // exits.
    for (int i = 0; i < 100; ++i) {
      if (auto text = sys::ReadFile(Ready())) {
        auto json = ParseJson(*text);
        std::string listen;
        // ReadMember's result is empty on success, so a file that is partly written or lacks
        // listenAddress just means another round.
        if (json && !ReadMember(*json, "listenAddress", listen)) return listen;
      }
      if (helper.WaitFor(100ms)) return std::nullopt;
    }
    return std::nullopt;
  }

  testsupport::TestCA ca_;
  testsupport::EchoGateway gateway_;
  testsupport::RelayServer server_;
  testsupport::FakeWorld world_;
  testsupport::TempDir root_;
  testsupport::ScopedEnvironment home_;
  securestore::Store store_;
};

// Flag errors exit 2 with the usage listing on stderr; -h prints the same listing but exits 0.
TEST_F(RelayHelperProcess, FlagErrorsEndWithStatusTwo) {
  const std::string listing =
      "Usage of tcp-relay-helper:\n"
      "  -listen string\n"
      "    \tlocal UDP listen address\n"
      "  -ready-file string\n"
      "    \trelay ready file\n"
      "  -stop-file string\n"
      "    \trelay stop file\n"
      "  -url string\n"
      "    \tTCP/TLS relay URL\n";
  auto bogus = testsupport::RunProgram(QUELMARIS_EXE, {"tcp-relay-helper", "--bogus"}, Env());
  EXPECT_EQ(bogus.exitStatus, 2);
  EXPECT_EQ(bogus.err, "flag provided but not defined: -bogus\n" + listing);
  EXPECT_EQ(bogus.out, "");

  auto missing = testsupport::RunProgram(QUELMARIS_EXE, {"tcp-relay-helper", "--url"}, Env());
  EXPECT_EQ(missing.exitStatus, 2);
  // The first line for a flag without value is not pinned, only that the listing ends stderr.
  EXPECT_TRUE(missing.err.ends_with(listing)) << missing.err;

  auto help = testsupport::RunProgram(QUELMARIS_EXE, {"tcp-relay-helper", "-h"}, Env());
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, listing);
}

// Each bad session gets the same fatal line and status 1, and none reaches the relay server or
// writes the ready file.
TEST_F(RelayHelperProcess, RefusesAMissingEmptyOrExpiredSession) {
  const auto run = [&] {
    return testsupport::RunProgram(QUELMARIS_EXE, HelperArgs(server_.URL()), Env());
  };
  auto check = [](const ProgramResult& r, const char* what) {
    EXPECT_EQ(r.exitStatus, 1) << what;
    EXPECT_EQ(r.err, "错误： TCP/TLS 备用通道登录会话无效\n") << what;
    EXPECT_EQ(r.out, "") << what;
  };
  check(run(), "no session");
  SaveSession("", Time::Now().Add(1h));
  check(run(), "empty token");
  SaveSession(kToken, Time::Now().Add(-1s));
  check(run(), "expired");
  EXPECT_EQ(server_.Sessions(), 0u);
  EXPECT_FALSE(sys::FileExists(Ready()));
}

// Each rejected URL has its own fatal line; both end with status 1.
TEST_F(RelayHelperProcess, RelayErrorsEndThroughFatal) {
  SaveSession(kToken, Time::Now().Add(1h));
  auto r = testsupport::RunProgram(QUELMARIS_EXE, HelperArgs("https://127.0.0.1/relay"), Env());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "错误： TCP/TLS 备用通道地址无效\n");
  auto plain = testsupport::RunProgram(QUELMARIS_EXE, HelperArgs("ws://10.0.0.5/relay"), Env());
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_EQ(plain.err, "错误： 公网 TCP 备用通道必须使用 TLS\n");
}

// The stop file ends the helper with status 0; it removes its ready file and leaves no routes.
TEST_F(RelayHelperProcess, StopFileEndsTheHelperCleanly) {
  SaveSession(kToken, Time::Now().Add(1h));
  testsupport::RunningProgram helper(QUELMARIS_EXE, HelperArgs(server_.URL()), Env());
  auto listen = WaitUntilReady(helper);
  ASSERT_TRUE(listen) << helper.Err();
  LoopbackPeer peer;
  // The datagram goes through the helper and the relay server to the echo gateway and back.
  EXPECT_EQ(peer.Exchange(*listen, "first datagram"), "first datagram");

  // WriteFile returns an empty value on success.
  ASSERT_FALSE(sys::WriteFile(Stop(), "stop", 0600));
  auto result = helper.Finish(2s);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(sys::FileExists(Ready()));
  EXPECT_TRUE(world_.Routes().empty());
}

// Runs for about 50 seconds.
TEST_F(RelayHelperProcess, SlowKeepsRelayingWellBeyondFortyFiveSeconds) {
  // Two hours keeps the session valid far beyond the 50 second run.
  SaveSession(kToken, Time::Now().Add(2h));
  testsupport::RunningProgram helper(QUELMARIS_EXE, HelperArgs(server_.URL()), Env());
  auto listen = WaitUntilReady(helper);
  ASSERT_TRUE(listen) << helper.Err();
  LoopbackPeer peer;
  EXPECT_EQ(peer.Exchange(*listen, "at the start"), "at the start");

  // WaitFor returning false after 50 seconds means the helper was still running.
  EXPECT_FALSE(helper.WaitFor(50s)) << helper.Err();
  EXPECT_EQ(peer.Exchange(*listen, "fifty seconds later"), "fifty seconds later");

  ASSERT_FALSE(sys::WriteFile(Stop(), "stop", 0600));
  auto result = helper.Finish(2s);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

using RelayHealing = e2e::RelayedConnectionTest;

TEST_F(RelayHealing, ResetsAndAnOutageHealOnTheSamePortAndStatusFollows) {
  const auto state = ConnectThroughRelay();
  const auto listen = ListenOf(state);
  ASSERT_TRUE(listen.has_value());
  testsupport::UdpPeer peer;
  EXPECT_TRUE(Echoes(peer, *listen, 1));
  auto seen = Status();
  EXPECT_TRUE(seen.connected);
  EXPECT_TRUE(seen.protectionActive);
  EXPECT_EQ(seen.err, "");

  // Baseline session count; each drop must add exactly one new session.
  std::size_t sessions = relay_.Sessions();
  for (std::uint8_t reset = 1; reset <= 3; ++reset) {
    SCOPED_TRACE(reset);
    relay_.Drop();
    ASSERT_TRUE(relay_.WaitForSessions(++sessions, 10s));
    ASSERT_TRUE(WaitForReady(state, true, 5s));
    // Healing keeps the same listen address, so WireGuard's endpoint never has to change.
    EXPECT_EQ(ListenOf(state), listen);
    // Payload bytes 11, 12 and 13 tell the rounds apart.
    EXPECT_TRUE(Echoes(peer, *listen, static_cast<std::uint8_t>(10 + reset)));
    seen = Status();
    EXPECT_TRUE(seen.connected);
    EXPECT_EQ(seen.err, "");
  }

  // Down for five seconds: every attempt meanwhile is refused.
  relay_.RefuseFor(5s);
  relay_.Drop();
  ASSERT_TRUE(WaitForReady(state, false, 5s));
  seen = Status();
  EXPECT_FALSE(seen.connected);
  EXPECT_FALSE(seen.protectionActive);
  EXPECT_EQ(seen.err, kRelayDownHint);
  // What WireGuard sends while the relay is down goes nowhere, and is not sent later either.
  const std::vector<std::uint8_t> lost(321, 0x5a);
  ASSERT_TRUE(peer.SendTo(*listen, lost));
  EXPECT_FALSE(peer.Receive(300ms).has_value());
  // Twenty seconds covers the five second refusal plus the wait between attempts.
  ASSERT_TRUE(WaitForReady(state, true, 20s));
  EXPECT_GE(relay_.RefusedConnections(), 1u);
  EXPECT_EQ(ListenOf(state), listen);
  EXPECT_TRUE(Echoes(peer, *listen, 40));
  // After the echo of 40, nothing queued during the outage arrives late.
  EXPECT_FALSE(peer.Receive(300ms).has_value());
  for (std::size_t size : relay_.ReceivedSizes()) EXPECT_NE(size, lost.size());
  seen = Status();
  EXPECT_TRUE(seen.connected);
  EXPECT_EQ(seen.err, "");
  // One helper with the PID recorded at connect: it healed in place rather than being replaced.
  ASSERT_EQ(Helpers().size(), 1u);
  EXPECT_EQ(Helpers()[0], state.TCPRelayPID) << "the same helper healed itself";

  // One line for each drop and each reconnection, and one for each refused attempt.
  const std::string log = Log();
  EXPECT_EQ(Count(log, "TCP/TLS 备用通道已中断："), 4u) << log;
  EXPECT_EQ(Count(log, "TCP/TLS 备用通道已重新连接"), 4u) << log;
  EXPECT_EQ(Count(log, "TCP/TLS 备用通道重新连接失败："), relay_.RefusedConnections()) << log;
  EXPECT_EQ(Count(log, "秒后重新连接"), 4u + relay_.RefusedConnections()) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // Each line: when, what, and for a drop why and how long until the next attempt.
  static const std::regex kLine(
      R"re(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z TCP/TLS 备用通道(已重新连接|(已中断|重新连接失败)：[^\n]+；[0-9]+\.[0-9] 秒后重新连接)$)re");
  std::istringstream lines(log);
  std::size_t helperLines = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines from other parts of the log are skipped and not counted.
    if (line.find("TCP/TLS 备用通道") == std::string::npos) continue;
    ++helperLines;
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  EXPECT_EQ(helperLines, 8u + relay_.RefusedConnections());
}

TEST_F(RelayHealing, ACloseWithAnyCodeHeals) {
  const auto state = ConnectThroughRelay();
  const auto listen = ListenOf(state);
  ASSERT_TRUE(listen.has_value());
  testsupport::UdpPeer peer;
  std::size_t sessions = relay_.Sessions();
  // Normal, going-away, server-error and application codes all count as a drop; the payload byte
  // is code % 200, so 1011 sends 11.
  for (std::uint16_t code : {1011, 1000, 1001, 4000}) {
    SCOPED_TRACE(code);
    relay_.SendClose(code, "closing");
    ASSERT_TRUE(relay_.WaitForSessions(++sessions, 10s));
    ASSERT_TRUE(WaitForReady(state, true, 5s));
    EXPECT_EQ(ListenOf(state), listen);
    EXPECT_TRUE(Echoes(peer, *listen, static_cast<std::uint8_t>(code % 200)));
  }
  const std::string log = Log();
  EXPECT_EQ(Count(log, "TCP/TLS 备用通道已中断："), 4u) << log;
  EXPECT_EQ(Count(log, "TCP/TLS 备用通道已重新连接"), 4u) << log;
}

TEST_F(RelayHealing, TheHelperEndsOnceItsTunnelServiceIsGone) {
  const auto state = ConnectThroughRelay();
  ASSERT_EQ(Helpers().size(), 1u);
  // The tunnel went without the helper being stopped.
  world_.SetServiceState("");
  const std::size_t sessions = relay_.Sessions();
  relay_.Drop();
  ASSERT_TRUE(WaitForNoHelper(10s));
  EXPECT_FALSE(sys::FileExists(ReadyFileOf(state)));
  // The session count is unchanged: the helper checked the service and quit instead of
  // reconnecting.
  EXPECT_EQ(relay_.Sessions(), sessions) << "no attempt once the tunnel was gone";
  const std::string log = Log();
  EXPECT_EQ(Count(log, "WireGuard 隧道服务已不存在，TCP/TLS 备用通道不再重新连接"), 1u) << log;
  // The tunnel service was asked about, by full path with the system's environment.
  bool asked = false;
  for (const auto& call : world_.CallsOf("sc.exe")) {
    // Set if any sc.exe call queried the tunnel service by name.
    asked = asked || call.args == std::vector<std::string>{"query", kTunnelService};
  }
  EXPECT_TRUE(asked);
}

TEST_F(RelayHealing, TheStopFileEndsTheHelperWhileItWaitsToReconnect) {
  const auto state = ConnectThroughRelay();
  relay_.RefuseFor(60s);
  relay_.Drop();
  ASSERT_TRUE(WaitForReady(state, false, 5s));
  // The first attempt after the drop was refused: the helper now waits about two seconds.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms until the first refusal is seen or 10 seconds pass.
  while (relay_.RefusedConnections() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(relay_.RefusedConnections(), 1u);
  ASSERT_FALSE(sys::WriteFile(state.TCPRelayStopFile, "stop", 0600));
  ASSERT_TRUE(WaitForNoHelper(5s));
  // Still one refusal after the helper ended: the wait was cut short without another attempt.
  EXPECT_EQ(relay_.RefusedConnections(), 1u) << "no attempt after the stop file";
  EXPECT_FALSE(sys::FileExists(ReadyFileOf(state)));
}

}  // namespace
}  // namespace quelmaris

#include "cli/relay_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "support/fake_tools.h"
#include "support/relay_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/files.h"
#include "sys/process.h"
#include "tcprelay/relay_harness.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcprelay::testing::Pattern;
using tcprelay::testing::UdpPeer;

constexpr const char* kToken = "tok-relay-helper-7f3a";

// A machine for the helper: the fake PowerShell for its route, a store with a session, a relay
// server with a test CA, and a UDP gateway that echoes what the relay server forwards.
class RelayHelperTest : public ::testing::Test {
 protected:
  RelayHelperTest()
      : trust_(ca_),
        server_(testsupport::RelayServerOptions{true, ca_.Leaf().certFile, ca_.Leaf().keyFile,
                                                kToken, gateway_.Address()}),
        store_(securestore::Store::New(sys::JoinPath(world_.LocalAppData(), "QuelmarisVPN"))) {
    world_.InstallSystemTools();
    env_.Set("HOME", home_.Path());
  }

  void SaveSession(const std::string& token, Time expiresAt) {
    controlplane::Session session;
    session.AccessToken = SecretBytes(token);
    session.ExpiresAt = expiresAt;
    ASSERT_FALSE(saveSession(store_, session));
  }
  void SaveValidSession() { SaveSession(kToken, Time::Now().Add(1h)); }

  std::string Runtime() const { return sys::JoinPath(store_.Directory(), "runtime"); }
  std::string LogFile() const { return sys::JoinPath(Runtime(), "tcp-relay.log"); }

  // One datagram to the helper comes back through relay server and gateway.
  static bool RoundTrip(UdpPeer& peer, const std::string& listen, std::uint8_t seed) {
    const auto payload = Pattern(300, seed);
    if (!peer.SendTo(listen, payload)) return false;
    auto reply = peer.Receive(3s);
    return reply && *reply == payload;
  }

  testsupport::TestCA ca_;
  testsupport::ScopedTrust trust_;
  testsupport::EchoGateway gateway_;
  testsupport::RelayServer server_;
  testsupport::FakeWorld world_;
  testsupport::ScopedEnvironment worldEnv_ = world_.ApplyToProcess();
  testsupport::TempDir home_;
  testsupport::ScopedEnvironment env_;
  securestore::Store store_;
};

TEST_F(RelayHelperTest, StartedHelperRelaysBothWaysAndStopsThroughItsStopFile) {
  SaveValidSession();
  // Leftovers of an earlier helper for the same configuration.
  ASSERT_FALSE(sys::MakeDirectories(Runtime(), 0700));
  const std::string stale = R"({"listenAddress":"127.0.0.1:1","serverIp":"127.0.0.1"})";
  ASSERT_FALSE(sys::WriteFile(sys::JoinPath(Runtime(), "tcp-relay-cfg-01--.ready"), stale, 0600));
  ASSERT_FALSE(sys::WriteFile(sys::JoinPath(Runtime(), "tcp-relay-cfg-01--.stop"), "stop", 0600));

  auto helper =
      startTCPRelay(Context::Background(), store_, server_.URL(), "cfg_01/ä", QUELMARIS_EXE);
  ASSERT_TRUE(helper) << helper.error().Text();
  EXPECT_GT(helper->PID, 0);
  EXPECT_TRUE(helper->ListenAddress.starts_with("127.0.0.1:")) << helper->ListenAddress;
  EXPECT_EQ(helper->ReadyFile, sys::JoinPath(Runtime(), "tcp-relay-cfg-01--.ready"));
  EXPECT_EQ(helper->StopFile, sys::JoinPath(Runtime(), "tcp-relay-cfg-01--.stop"));
  EXPECT_FALSE(sys::FileExists(helper->StopFile));

  // The command line names everything but the token. The port is the one the helper's own bind
  // got: a port chosen beforehand would be free for any program until the helper bound it.
  auto commandLine = sys::ProcessCommandLine(helper->PID);
  ASSERT_TRUE(commandLine) << commandLine.error().Text();
  EXPECT_EQ(*commandLine,
            (std::vector<std::string>{QUELMARIS_EXE, "tcp-relay-helper", "--url", server_.URL(),
                                      "--listen", "127.0.0.1:0", "--ready-file", helper->ReadyFile,
                                      "--stop-file", helper->StopFile}));
  EXPECT_NE(helper->ListenAddress, "127.0.0.1:0");
  for (const auto& arg : *commandLine) EXPECT_EQ(arg.find(kToken), std::string::npos);
  ASSERT_EQ(server_.Handshakes().size(), 1u);
  EXPECT_EQ(server_.Handshakes()[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(world_.Routes(), std::vector<std::string>{"127.0.0.1/32"});

  UdpPeer peer;
  for (std::uint8_t seed = 1; seed <= 3; ++seed) {
    EXPECT_TRUE(RoundTrip(peer, helper->ListenAddress, seed)) << "datagram " << int(seed);
  }
  EXPECT_EQ(server_.ReceivedSizes(), (std::vector<std::size_t>{300, 300, 300}));

  const auto start = Clock::now();
  stopTCPRelayProcess(store_, *helper, QUELMARIS_EXE);
  EXPECT_LT(Clock::now() - start, 1500ms);
  // It ended by itself: the close frame went out and its route was removed on the way.
  auto close = server_.WaitForClientClose(1s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "tunnel closed");
  EXPECT_FALSE(sys::ProcessAlive(helper->PID));
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_FALSE(sys::FileExists(helper->ReadyFile));
  EXPECT_FALSE(sys::FileExists(helper->StopFile));

  struct stat info {};
  ASSERT_EQ(::stat(LogFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RelayHelperTest, OnlyTheHelperWithThatStopFileIsCutOff) {
  SaveValidSession();
  auto helper = startTCPRelay(Context::Background(), store_, server_.URL(), "cfg-2", QUELMARIS_EXE);
  ASSERT_TRUE(helper) << helper.error().Text();

  // A record with another stop file does not describe this helper.
  TCPRelayProcess other = *helper;
  other.StopFile = sys::JoinPath(Runtime(), "tcp-relay-other.stop");
  other.ReadyFile.clear();
  stopTCPRelayProcess(store_, other, QUELMARIS_EXE);
  EXPECT_TRUE(sys::ProcessAlive(helper->PID));
  UdpPeer peer;
  EXPECT_TRUE(RoundTrip(peer, helper->ListenAddress, 9));

  // A record without a stop file names no helper of ours either: nothing is stopped or waited
  // for.
  TCPRelayProcess noStopFile = *helper;
  noStopFile.StopFile.clear();
  const auto start = Clock::now();
  EXPECT_FALSE(stopTCPRelayProcess(store_, noStopFile, QUELMARIS_EXE));
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(sys::ProcessAlive(helper->PID));
  EXPECT_TRUE(RoundTrip(peer, helper->ListenAddress, 10));

  // Its own record ends it through its stop file.
  EXPECT_TRUE(stopTCPRelayProcess(store_, *helper, QUELMARIS_EXE));
  EXPECT_FALSE(sys::ProcessAlive(helper->PID));
  EXPECT_FALSE(sys::FileExists(helper->ReadyFile));
}

TEST(RelayHelperStop, NoPIDWritesNothingAndDoesNotWait) {
  testsupport::TempDir dir;
  const auto store = securestore::Store::New(dir.Path());
  ASSERT_FALSE(sys::MakeDirectories(dir.Join("runtime"), 0700));
  TCPRelayProcess none;
  none.StopFile = dir.Join("runtime/tcp-relay-x.stop");
  none.ReadyFile = dir.Join("runtime/tcp-relay-x.ready");
  ASSERT_FALSE(sys::WriteFile(none.ReadyFile, "{}", 0600));
  for (std::int64_t pid : {0, -1}) {
    none.PID = pid;
    const auto start = Clock::now();
    stopTCPRelayProcess(store, none, QUELMARIS_EXE);
    EXPECT_LT(Clock::now() - start, 100ms);
  }
  EXPECT_FALSE(sys::FileExists(none.StopFile));
  EXPECT_TRUE(sys::FileExists(none.ReadyFile));

  ConnectionState state;
  const auto start = Clock::now();
  stopTCPRelay(store, state);
  EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(RelayHelperStop, NeverKillsAnUnrelatedProcessUnderTheRecordedID) {
  testsupport::TempDir dir;
  const auto store = securestore::Store::New(dir.Path());
  // A process that took over the id of a helper that ended long ago.
  auto sleeper = sys::StartDetached("/bin/sleep", {"30"}, dir.Join("sleep.log"));
  ASSERT_TRUE(sleeper) << sleeper.error().Text();
  ConnectionState state;
  state.TCPRelayPID = *sleeper;
  state.TCPRelayStopFile = dir.Join("runtime/tcp-relay-x.stop");
  const auto start = Clock::now();
  stopTCPRelay(store, state);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_TRUE(sys::ProcessAlive(*sleeper));
  EXPECT_FALSE(sys::FileExists(state.TCPRelayStopFile));

  // This very process runs the helper's program file here, but not as the helper.
  auto ownProgram = sys::ExecutablePath();
  ASSERT_TRUE(ownProgram);
  TCPRelayProcess helperLike;
  for (const std::string& stopFile : {std::string(), dir.Join("runtime/tcp-relay-x.stop")}) {
    helperLike.StopFile = stopFile;
    helperLike.PID = *sleeper;
    stopTCPRelayProcess(store, helperLike, QUELMARIS_EXE);
    EXPECT_TRUE(sys::ProcessAlive(*sleeper));
    helperLike.PID = ::getpid();
    stopTCPRelayProcess(store, helperLike, *ownProgram);
  }
  EXPECT_FALSE(sys::TerminateProcess(*sleeper));
}

// The record is protected only as "the same user", so any program of the user can write it.
// Run as root, the Linux build stands in for the elevated console that later reads it.
TEST(RelayHelperStop, AForgedRecordNeverWritesOrRemovesAFileElsewhere) {
  testsupport::TempDir dir;
  const auto store = securestore::Store::New(dir.Join("QuelmarisVPN"));
  const std::string runtime = dir.Join("QuelmarisVPN/runtime");
  ASSERT_FALSE(sys::MakeDirectories(runtime, 0700));
  const std::string victim = dir.Join("victim");
  ASSERT_FALSE(sys::WriteFile(victim, "keep me", 0644));
  // A second name of the victim inside the runtime folder, at a name of the helper's pattern.
  ASSERT_EQ(::link(victim.c_str(), (runtime + "/tcp-relay-v.stop").c_str()), 0);
  auto unrelated = sys::StartDetached("/bin/sleep", {"30"}, dir.Join("sleep.log"));
  ASSERT_TRUE(unrelated) << unrelated.error().Text();

  for (const std::string& stopFile :
       {victim, runtime + "/../../victim", runtime + "/tcp-relay-v.stop", runtime + "/victim",
        runtime + "/tcp-relay-a/../../../victim"}) {
    ConnectionState state;
    state.TCPRelayPID = *unrelated;
    state.TCPRelayStopFile = stopFile;
    stopTCPRelay(store, state);
    EXPECT_EQ(sys::ReadFile(victim).value_or("<gone>"), "keep me") << stopFile;
    EXPECT_TRUE(sys::ProcessAlive(*unrelated)) << stopFile;
  }
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(sys::TerminateProcess(*unrelated));
}

// A forged record that names a running helper of this program with a stop file of no helper of
// ours once had the stop-file condition dropped, so that helper was cut off.
TEST_F(RelayHelperTest, AStopFileNotOursStopsNoHelper) {
  SaveValidSession();
  auto helper = startTCPRelay(Context::Background(), store_, server_.URL(), "cfg-3", QUELMARIS_EXE);
  ASSERT_TRUE(helper) << helper.error().Text();
  testsupport::TempDir elsewhere;
  const std::string victim = elsewhere.Join("victim");
  ASSERT_FALSE(sys::WriteFile(victim, "keep me", 0644));
  for (const std::string& stopFile : {victim, std::string(), sys::JoinPath(Runtime(), "victim"),
                                      sys::JoinPath(Runtime(), "tcp-relay-cfg-3.ready"),
                                      Runtime() + "/tcp-relay-a/../tcp-relay-cfg-3.stop"}) {
    // What stopTCPRelay makes of a record, with the helper's program named.
    TCPRelayProcess recorded;
    recorded.PID = helper->PID;
    recorded.StopFile = stopFile;
    const auto start = Clock::now();
    EXPECT_FALSE(stopTCPRelayProcess(store_, recorded, QUELMARIS_EXE)) << stopFile;
    EXPECT_LT(Clock::now() - start, 500ms) << stopFile;
    EXPECT_TRUE(sys::ProcessAlive(helper->PID)) << stopFile;
  }
  EXPECT_EQ(sys::ReadFile(victim).value_or("<gone>"), "keep me");
  EXPECT_TRUE(sys::FileExists(helper->ReadyFile));
  UdpPeer peer;
  EXPECT_TRUE(RoundTrip(peer, helper->ListenAddress, 11));

  // The same helper under its own stop file goes.
  TCPRelayProcess own;
  own.PID = helper->PID;
  own.StopFile = helper->StopFile;
  EXPECT_TRUE(stopTCPRelayProcess(store_, own, QUELMARIS_EXE));
  EXPECT_FALSE(sys::ProcessAlive(helper->PID));
}

TEST_F(RelayHelperTest, LinksLeftInTheRuntimeFolderAreNeverFollowed) {
  SaveValidSession();
  ASSERT_FALSE(sys::MakeDirectories(Runtime(), 0777));
  testsupport::TempDir elsewhere;
  const std::string victim = elsewhere.Join("victim");
  ASSERT_FALSE(sys::WriteFile(victim, "keep me", 0644));
  // A dangling log link would have the helper's output create a file of the planter's choosing;
  // a linked ready file would pass for the helper's.
  ASSERT_EQ(::symlink(elsewhere.Join("made-by-a-link").c_str(), LogFile().c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), sys::JoinPath(Runtime(), "tcp-relay-c.ready").c_str()), 0);
  auto helper = startTCPRelay(Context::Background(), store_, server_.URL(), "c", QUELMARIS_EXE);
  ASSERT_FALSE(helper);
  EXPECT_FALSE(sys::FileExists(elsewhere.Join("made-by-a-link")));
  EXPECT_EQ(sys::ReadFile(victim).value_or("<gone>"), "keep me");
  struct stat info {};
  ASSERT_EQ(::stat(Runtime().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ASSERT_EQ(::unlink(LogFile().c_str()), 0);
  auto started = startTCPRelay(Context::Background(), store_, server_.URL(), "c", QUELMARIS_EXE);
  ASSERT_TRUE(started) << started.error().Text();
  stopTCPRelayProcess(store_, *started, QUELMARIS_EXE);
  EXPECT_EQ(sys::ReadFile(victim).value_or("<gone>"), "keep me");
}

TEST_F(RelayHelperTest, TheWaitForReadinessEndsWithTheCallersContext) {
  // No session: the helper never gets ready.
  const Context ctx = Context::Background().WithCancel();
  std::thread canceler([&] {
    std::this_thread::sleep_for(500ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto helper = startTCPRelay(ctx, store_, server_.URL(), "c", QUELMARIS_EXE);
  canceler.join();
  ASSERT_FALSE(helper);
  EXPECT_TRUE(helper.error().Is(Condition::Canceled)) << helper.error().Text();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(RelayHelperFiles, KeyReplacesEveryOtherCharacterByOneDash) {
  struct Case {
    std::string id;
    std::string key;
  } cases[] = {
      {"cfg_01/ä", "cfg-01--"},
      {"", ""},
      {"AbC09", "AbC09"},
      {"日本", "--"},
      {"a b.c", "a-b-c"},
      {"a\xff"
       "b",
       "a-b"},
      {"😀x", "-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpRelayFileKey(c.id), c.key) << c.id;
}

// Waits the whole 15 seconds.
TEST_F(RelayHelperTest, SlowNeverReadyHelperIsStoppedAfterFifteenSeconds) {
  // No session: the helper fails at once, and its message joins the earlier log lines.
  ASSERT_FALSE(sys::MakeDirectories(Runtime(), 0700));
  ASSERT_FALSE(sys::WriteFile(LogFile(), "earlier helper\n", 0600));
  // A ready file without a port on 127.0.0.1 that a bind can have got, written while the
  // starter waits, is not taken.
  const std::string ready = sys::JoinPath(Runtime(), "tcp-relay-c.ready");
  std::thread writer([&] {
    std::this_thread::sleep_for(1s);
    (void)sys::WriteFile(ready, R"({"listenAddress":"127.0.0.1:0","serverIp":"127.0.0.1"})", 0600);
  });
  const auto start = Clock::now();
  auto helper = startTCPRelay(Context::Background(), store_, server_.URL(), "c", QUELMARIS_EXE);
  const auto elapsed = Clock::now() - start;
  writer.join();
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().Text(), "TCP/TLS 备用通道没有在规定时间内就绪");
  EXPECT_GE(elapsed, 15s);
  EXPECT_LT(elapsed, 18s);
  EXPECT_FALSE(sys::FileExists(ready));
  auto log = sys::ReadFile(LogFile());
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "earlier helper\n错误： TCP/TLS 备用通道登录会话无效\n");
  EXPECT_EQ(server_.Sessions(), 0u);
}

}  // namespace
}  // namespace quelmaris::cli

// The status command as a process against the fake tools: exact output lines, the connection
// record's part in them, and that nothing is written.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/read_only_fixture.h"
#include "e2e/relayed_connection_fixture.h"

namespace quelmaris::e2e {
namespace {

using testsupport::FakeResponse;

// Each case saves its own connection record and service state, runs the program as a child
// process, and checks stdout, stderr and the exit status against exact text. The tunnel statistics
// come from the fake wg.exe lines set here.
class StatusCommand : public ReadOnlyCommandTest {
 protected:
  // Each transfer line is peer, received and sent bytes; each handshake line is peer and seconds.
  // WriteScenario follows the change so the next Run sees these lines.
  void Traffic(const std::string& transfer, const std::string& handshakes) {
    world_.Scenario()["wg"] = {{"transfer", transfer}, {"latestHandshakes", handshakes}};
    world_.WriteScenario();
  }
  // The half second in ConnectedAt checks that fractional seconds survive the round trip through
  // the record into the JSON output.
  static cli::ConnectionState Formal() {
    cli::ConnectionState state;
    state.RegionID = "hk";
    state.DeviceID = "dev-1";
    state.ConfigurationID = "cfg-1";
    state.ConnectedAt = At("2026-03-01T10:00:00.5Z");
    state.ExpiresAt = At("2026-03-01T11:00:00Z");
    state.ConfigurationDigest = std::string(64, 'e');
    state.Transport = "udp";
    return state;
  }
};

// With no tunnel, the JSON has no counter or handshake members. Keys come out in alphabetical
// order, and unset times print as the zero time 0001-01-01T00:00:00Z.
const std::string kEmptyJson =
    R"({"connected":false,"connectedAt":"0001-01-01T00:00:00Z","deviceId":"",)"
    R"("expiresAt":"0001-01-01T00:00:00Z","protectionActive":false,"regionId":"",)"
    R"("transport":""})"
    "\n";

TEST_F(StatusCommand, NoRecordNoTunnel) {
  auto r = Run({"status", "--json"});
  EXPECT_EQ(r.out, kEmptyJson);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  // Statistics are only read while the tunnel runs.
  EXPECT_TRUE(world_.CallsOf("wg.exe").empty());

  r = Run({"status"});
  EXPECT_EQ(r.out, "状态：未连接\n");
  EXPECT_EQ(r.exitStatus, 0);
}

// Single-dash and `=true` forms count the same as `--json`. Words after the first non-flag
// argument are not parsed, so the trailing `--bogus` here is no error, unlike in
// FlagErrorsAndHelp.
TEST_F(StatusCommand, FlagForms) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "-json"},
                                               {"status", "--json=true"},
                                               {"status", "--json", "extra", "--bogus"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.out, kEmptyJson) << args[1];
    EXPECT_EQ(r.exitStatus, 0);
  }
  auto r = Run({"status", "--json=false"});
  EXPECT_EQ(r.out, "状态：未连接\n");
}

TEST_F(StatusCommand, FlagErrorsAndHelp) {
  // An unknown flag exits with status 2 and prints usage to stderr. `-h` prints the same usage but
  // exits with 0.
  auto r = Run({"status", "--bogus"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage of status:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("使用 JSON 输出连接状态"), std::string::npos) << r.err;

  r = Run({"status", "-h"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage of status:"), std::string::npos) << r.err;
}

TEST_F(StatusCommand, FormalConnectionWithTraffic) {
  SaveConnection(Formal());
  TunnelRunning();
  // Two peers: counters are summed, the newest handshake is shown in the local zone (UTC+8).
  Traffic(std::string(kPeer) + "\t1000\t200\nother\t2000\t500\n",
          std::string(kPeer) + "\t1767225600\nother\t1767225000\n");
  const auto before = StoreFiles();
  auto r = Run({"status", "--json"});
  EXPECT_EQ(r.out, R"({"connected":true,"connectedAt":"2026-03-01T10:00:00.5Z","deviceId":"dev-1",)"
                   R"("expiresAt":"2026-03-01T11:00:00Z","hasLatestHandshake":true,)"
                   R"("latestHandshake":"2026-01-01T08:00:00+08:00","protectionActive":true,)"
                   R"("receiveBytes":3000,"regionId":"hk","sendBytes":700,"transport":"udp"})"
                   "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  // The status command must leave the store files byte for byte unchanged and the service still
  // running.
  EXPECT_EQ(StoreFiles(), before);
  EXPECT_EQ(world_.ServiceState(), "RUNNING");

  r = Run({"status"});
  EXPECT_EQ(r.out, "状态：已连接\n");
}

TEST_F(StatusCommand, HandshakeTimesBeyondTheYear9999AreNone) {
  SaveConnection(Formal());
  TunnelRunning();
  // These are the largest signed 64-bit value and one the test name puts past year 9999. Both drop
  // the latestHandshake member and set hasLatestHandshake to false, instead of failing the
  // command.
  for (const char* seconds : {"9223372036854775807", "253402300800"}) {
    Traffic(std::string(kPeer) + "\t1\t2\n", std::string(kPeer) + "\t" + seconds + "\n");
    auto r = Run({"status", "--json"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find(R"("hasLatestHandshake":false,)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("latestHandshake\":"), std::string::npos) << r.out;
  }
}

// A running tunnel with no record is reported as connected, but not as protected. A handshake
// value of 0 counts as no handshake.
TEST_F(StatusCommand, LeftoverTunnelWithoutRecord) {
  TunnelRunning();
  Traffic(std::string(kPeer) + "\t0\t0\n", std::string(kPeer) + "\t0\n");
  auto r = Run({"status", "--json"});
  EXPECT_EQ(r.out, R"({"connected":true,"connectedAt":"0001-01-01T00:00:00Z","deviceId":"",)"
                   R"("expiresAt":"0001-01-01T00:00:00Z","hasLatestHandshake":false,)"
                   R"("protectionActive":false,"receiveBytes":0,"regionId":"","sendBytes":0,)"
                   R"("transport":""})"
                   "\n");
  EXPECT_EQ(r.exitStatus, 0);
}

// protectionActive needs a region in the record, not just a running tunnel.
TEST_F(StatusCommand, RecordWithoutRegionIsNotProtection) {
  auto state = Formal();
  state.RegionID.clear();
  SaveConnection(state);
  TunnelRunning();
  auto r = Run({"status", "--json"});
  EXPECT_NE(r.out.find(R"("protectionActive":false)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("connected":true)"), std::string::npos) << r.out;
}

TEST_F(StatusCommand, CountersBeyondTheSignedRange) {
  SaveConnection(Formal());
  TunnelRunning();
  // These are the largest unsigned 64-bit value and one past the signed maximum. Both must print
  // as exact unsigned numbers.
  Traffic(std::string(kPeer) + "\t18446744073709551615\t9223372036854775808\n",
          std::string(kPeer) + "\t1767225600\n");
  auto r = Run({"status", "--json"});
  EXPECT_NE(r.out.find(R"("receiveBytes":18446744073709551615,)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("sendBytes":9223372036854775808,)"), std::string::npos) << r.out;
}

TEST_F(StatusCommand, StatisticsFailureIsReportedNotFatal) {
  SaveConnection(Formal());
  TunnelRunning();
  // A failing transfer read drops the counter and handshake members and adds statisticsError.
  // stderr stays empty and the exit status stays 0.
  world_.Answer("wg.exe", {"show", "QuelmarisVPN", "transfer"},
                {FakeResponse::Failure(1, "", "Unable to access interface\n")});
  auto r = Run({"status", "--json"});
  EXPECT_EQ(r.out, R"({"connected":true,"connectedAt":"2026-03-01T10:00:00.5Z","deviceId":"dev-1",)"
                   R"("expiresAt":"2026-03-01T11:00:00Z","protectionActive":true,"regionId":"hk",)"
                   R"("statisticsError":"读取 WireGuard 流量: exit status 1","transport":"udp"})"
                   "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// With the service stopped, the record's fields are still printed, but connected and
// protectionActive are false and wg.exe is never asked.
TEST_F(StatusCommand, StaleRecordWithStoppedTunnel) {
  SaveConnection(Formal());
  world_.SetServiceState("STOPPED");
  auto r = Run({"status"});
  EXPECT_EQ(r.out, "状态：未连接\n");
  EXPECT_EQ(r.exitStatus, 0);

  r = Run({"status", "--json"});
  EXPECT_EQ(r.out,
            R"({"connected":false,"connectedAt":"2026-03-01T10:00:00.5Z","deviceId":"dev-1",)"
            R"("expiresAt":"2026-03-01T11:00:00Z","protectionActive":false,"regionId":"hk",)"
            R"("transport":"udp"})"
            "\n");
  EXPECT_TRUE(world_.CallsOf("wg.exe").empty());
}

TEST_F(StatusCommand, StringsAreEscapedAndZonesKept) {
  cli::ConnectionState state = Formal();
  state.RegionID = "<hk>&";
  state.Transport = "tcp_tls";
  state.ConnectedAt = At("2026-03-01T18:00:00.123456789+08:00");
  SaveConnection(state);
  auto r = Run({"status", "--json"});
  EXPECT_NE(r.out.find(R"("regionId":"\u003chk\u003e\u0026")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("connectedAt":"2026-03-01T18:00:00.123456789+08:00")"), std::string::npos)
      << r.out;
}

TEST_F(StatusCommand, UnreadableRecordCountsAsNone) {
  std::filesystem::create_directories(StoreDir());
  // A file that does not unseal is treated as no record, not as an error.
  std::ofstream(StoreDir() + "/connection.dpapi", std::ios::binary) << "not a sealed record";
  auto r = Run({"status", "--json"});
  EXPECT_EQ(r.out, kEmptyJson);
  EXPECT_EQ(r.exitStatus, 0);

  // A record whose members have the wrong kinds reads as no record at all.
  ASSERT_EQ(
      Store().Save("connection",
                   JsonValue::Object().Add("regionId", "hk").Add("tcpRelayPid", "not a number")),
      std::nullopt);
  r = Run({"status", "--json"});
  EXPECT_EQ(r.out, kEmptyJson);
}

TEST_F(StatusCommand, WireGuardMissingIsFatalInBothForms) {
  // This world has the system tools but no WireGuard. Its environment replaces the fixture's, so
  // both output forms stop with the same fatal message.
  testsupport::FakeWorld bare;
  bare.InstallSystemTools();
  auto env = Env();
  bare.ApplyTo(env);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"status", "--json"}}) {
    ExpectFatal(Run(args, env), "未找到官方 WireGuard for Windows");
  }
}

TEST_F(StatusCommand, WireGuardBelowLocalAppData) {
  testsupport::FakeWorld local;
  local.InstallSystemTools();
  // A WireGuard installed under the user's LocalAppData is found, and its running service reads as
  // connected.
  local.InstallWireGuard(testsupport::WireGuardPlace::LocalAppData);
  local.SetServiceState("RUNNING");
  auto env = Env();
  local.ApplyTo(env);
  auto r = Run({"status"}, env);
  EXPECT_EQ(r.out, "状态：已连接\n");
}

// A connection through the relay counts as connected only while its helper runs and its relay
// is connected.
class RelayedStatus : public RelayedConnectionTest {
 protected:
  // Connected through the relay, with counters that give exact answers.
  cli::ConnectionState Connected() {
    auto state = ConnectThroughRelay();
    // A single peer gives fixed counters. A handshake of 0 makes hasLatestHandshake false in every
    // expected JSON.
    world_.Scenario()["wg"] = {{"transfer", std::string(kPeer) + "\t1000\t200\n"},
                               {"latestHandshakes", std::string(kPeer) + "\t0\n"}};
    world_.WriteScenario();
    return state;
  }
  // The record's own times are formatted the same way the program prints them. The counters stay
  // in the output even when connected is false, because the tunnel service still runs and its
  // statistics are read.
  static std::string ExpectedJson(const cli::ConnectionState& state, bool connected) {
    return std::string(R"({"connected":)") + (connected ? "true" : "false") +
           R"(,"connectedAt":")" + state.ConnectedAt.FormatRFC3339() +
           R"(","deviceId":"dev-1","expiresAt":")" + state.ExpiresAt.FormatRFC3339() +
           R"(","hasLatestHandshake":false,"protectionActive":)" + (connected ? "true" : "false") +
           R"(,"receiveBytes":1000,"regionId":"hk","sendBytes":200,"transport":"tcp_tls"})"
           "\n";
  }
  void ExpectBothForms(const cli::ConnectionState& state, bool connected) {
    // When the relay is not usable, both forms add the relay hint on stderr but still exit 0.
    const std::string err = connected ? "" : kRelayDownHint;
    auto r = Run({"status"});
    EXPECT_EQ(r.out, connected ? "状态：已连接\n" : "状态：未连接\n");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exitStatus, 0);
    r = Run({"status", "--json"});
    EXPECT_EQ(r.out, ExpectedJson(state, connected));
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exitStatus, 0);
    // The tunnel service itself still runs throughout.
    EXPECT_EQ(world_.ServiceState(), "RUNNING");
  }
};

TEST_F(RelayedStatus, HelperRunningAndConnected) {
  const auto state = Connected();
  ExpectBothForms(state, true);
}

TEST_F(RelayedStatus, HelperGoneWhileItsReadyFileStays) {
  const auto state = Connected();
  // Cut off: nothing of its own clean-up ran.
  ASSERT_EQ(::kill(static_cast<pid_t>(state.TCPRelayPID), SIGKILL), 0);
  ASSERT_TRUE(WaitForNoHelper(5s));
  ASSERT_TRUE(sys::FileExists(ReadyFileOf(state)));
  ExpectBothForms(state, false);
}

TEST_F(RelayedStatus, HelperRunningButItsRelayDown) {
  const auto state = Connected();
  // The relay refuses new connections while the current one is dropped. The wait then sees the
  // ready file report not ready, while the helper process itself stays alive.
  relay_.RefuseFor(60s);
  relay_.Drop();
  ASSERT_TRUE(WaitForReady(state, false, 5s));
  ASSERT_EQ(Helpers().size(), 1u);
  ExpectBothForms(state, false);
}

TEST_F(RelayedStatus, ARecordNamingAnotherProcessOrStopFileIsNotConnected) {
  const auto state = Connected();
  struct Case {
    const char* what;
    std::function<void(cli::ConnectionState&)> change;
  };
  // pid 0, the test's own pid, a stop file the helper does not use, and a missing stop file must
  // each read as not connected.
  const std::vector<Case> cases = {
      {"no helper id", [](cli::ConnectionState& s) { s.TCPRelayPID = 0; }},
      {"another process", [](cli::ConnectionState& s) { s.TCPRelayPID = ::getpid(); }},
      {"a stop file that is not ours",
       [this](cli::ConnectionState& s) { s.TCPRelayStopFile = root_.Join("tcp-relay-x.stop"); }},
      {"no stop file", [](cli::ConnectionState& s) { s.TCPRelayStopFile.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = state;
    c.change(changed);
    SaveConnection(changed);
    auto r = Run({"status"});
    EXPECT_EQ(r.out, "状态：未连接\n");
    EXPECT_EQ(r.err, kRelayDownHint);
  }
  // The helper itself was left alone and still serves the true record.
  SaveConnection(state);
  ExpectBothForms(state, true);
}

}  // namespace
}  // namespace quelmaris::e2e

// "heartbeat" run as a process: the tunnel heartbeat that moves the stored expiry, the device
// heartbeat otherwise, the exact JSON answers and every failure text.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "e2e/connect_fixture.h"
#include "e2e/relayed_connection_fixture.h"

namespace quelmaris::e2e {
namespace {

// Runs the heartbeat command against a fake control plane and fake service state, checking the
// printed JSON, the requests the fake recorded and the stored connection record. ConnectTest
// supplies the store, session token, fake server and world; this fixture adds an identity for
// dev-id and a record for dev-conn so each request shows which device it speaks for. The tunnel
// heartbeat is sent only when the tunnel runs, WireGuard is present and the record holds both ids;
// otherwise the device heartbeat is sent. A tunnel heartbeat rewrites only expiresAt, in UTC;
// failures leave the record unchanged.
class HeartbeatTest : public ConnectTest {
 protected:
  // Every test starts with a stored identity carrying dev-id, which the device heartbeat URL and
  // the registration check depend on.
  HeartbeatTest() {
    cli::Identity identity;
    identity.PrivateKey = SecretBytes("cHYqvnV9WS8lJPsky1TllPpdyo3bRJBjZ9SnTuPmuQS=");
    identity.PublicKey = "cHVibGljLWtleS1vZi10aGlzLWRldmljZS0zMmJ5dGU=";
    identity.DeviceID = "dev-id";
    SaveIdentity(identity);
  }
  void SaveIdentity(const cli::Identity& identity) const {
    // ASSERT in a void helper returns from the helper only, not from the calling test, though a
    // failed save still fails the test.
    ASSERT_EQ(Store().Save(cli::kIdentityRecord, identity), std::nullopt);
  }
  // A formal connection issued to "dev-conn", which differs from the identity's device id.
  cli::ConnectionState Record() const {
    // cfg-42 decides the tunnel heartbeat URL used by TunnelBeats, and the fixed times give the
    // expiry rewrite a known starting value.
    cli::ConnectionState state;
    state.RegionID = "hk";
    state.DeviceID = "dev-conn";
    state.ConfigurationID = "cfg-42";
    state.ConnectedAt = Time::ParseRFC3339("2026-01-02T03:04:05.25Z").value();
    state.ExpiresAt = Time::ParseRFC3339("2026-01-02T04:04:05Z").value();
    state.ConfigurationDigest = std::string(64, 'a');
    state.Transport = "udp";
    state.ControlPlaneBypassIP = "127.0.0.1";
    return state;
  }
  // Marks the fake tunnel service RUNNING, one of the conditions for the tunnel heartbeat.
  void TunnelRunning() const { world_.SetServiceState("RUNNING"); }
  std::vector<testsupport::RecordedRequest> TunnelBeats() const {
    return fake_.RequestsTo("POST", "/v1/tunnel-configurations/cfg-42/heartbeat");
  }
  std::vector<testsupport::RecordedRequest> DeviceBeats(const std::string& id = "dev-id") const {
    return fake_.RequestsTo("POST", "/v1/devices/" + id + "/heartbeat");
  }
  // The exact device heartbeat output: two members, two-space indent, trailing newline, and no
  // expiresAt member.
  static std::string DeviceAnswer(bool connected) {
    return std::string("{\n  \"online\": true,\n  \"vpnConnected\": ") +
           (connected ? "true" : "false") + "\n}\n";
  }
};

TEST_F(HeartbeatTest, TunnelHeartbeatStoresUTCAndPrintsTheServersZone) {
  TunnelRunning();
  SaveConnection(Record());
  const auto before = RecordJson("connection");
  fake_.Configure([](testsupport::FakeScenario& s) {
    // The server's expiry is at +08:00; the printed JSON repeats that text unchanged while the
    // record stores the same instant in UTC, 13:04:05.5+08:00 becoming 05:04:05.5Z.
    s.configurationExpiresAt = "2026-01-02T13:04:05.5+08:00";
  });

  // Words after heartbeat are ignored.
  auto r = Run({"heartbeat", "extra", "--ignored"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"expiresAt\": \"2026-01-02T13:04:05.5+08:00\",\n  \"online\": true,\n"
            "  \"vpnConnected\": true\n}\n");
  EXPECT_EQ(r.err, "");

  // Only the expiry changed, now in UTC.
  auto after = RecordJson("connection");
  EXPECT_EQ(after["expiresAt"], "2026-01-02T05:04:05.5Z");
  // A copy of the old record with only expiresAt replaced must equal the new one, so no other
  // member may change.
  auto expected = before;
  expected["expiresAt"] = "2026-01-02T05:04:05.5Z";
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after.dump(), expected.dump());  // member order kept as well

  const auto beats = TunnelBeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].Header("Authorization"), std::string("Bearer ") + kToken);
  // The tunnel heartbeat speaks for the device of the connection, not of the identity.
  EXPECT_EQ(nlohmann::json::parse(beats[0].body).value("deviceId", ""), "dev-conn");
  EXPECT_TRUE(DeviceBeats().empty());
  EXPECT_TRUE(DeviceBeats("dev-conn").empty());
}

TEST_F(HeartbeatTest, AReplyWithoutExpiryStoresAndPrintsTheZeroTime) {
  TunnelRunning();
  SaveConnection(Record());
  // An empty JSON object leaves the expiry unset, which is printed and stored as the zero time
  // rather than treated as an error.
  fake_.Set("POST", "/v1/tunnel-configurations/cfg-42/heartbeat",
            testsupport::ServerReply::Json(200, "{}"));
  auto r = Run({"heartbeat"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"expiresAt\": \"0001-01-01T00:00:00Z\",\n  \"online\": true,\n"
            "  \"vpnConnected\": true\n}\n");
  EXPECT_EQ(RecordJson("connection")["expiresAt"], "0001-01-01T00:00:00Z");
}

TEST_F(HeartbeatTest, DeviceHeartbeatWhenThereIsNoUsableTunnelRecord) {
  struct Case {
    const char* name;
    bool running;
    std::function<void(HeartbeatTest&)> setUp;
    bool vpnConnected;
  };
  // Each case gives a different reason to fall back to the device heartbeat; vpnConnected is true
  // while the tunnel runs with WireGuard present and false otherwise.
  const std::vector<Case> cases = {
      {"running, no record", true, [](HeartbeatTest&) {}, true},
      {"running, record without configuration id", true,
       [this](HeartbeatTest&) {
         auto state = this->Record();
         state.ConfigurationID.clear();
         this->SaveConnection(state);
       },
       true},
      {"running, record without device id", true,
       [this](HeartbeatTest&) {
         auto state = this->Record();
         state.DeviceID.clear();
         this->SaveConnection(state);
       },
       true},
      {"stopped tunnel with a record", false,
       [this](HeartbeatTest&) { this->SaveConnection(this->Record()); }, false},
      {"no WireGuard", true,
       [this](HeartbeatTest&) {
         this->SaveConnection(this->Record());
         std::filesystem::remove_all(this->world_.ProgramFiles() + "/WireGuard");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the world state and deleting the record between cases keeps one case's service
    // state and record out of the next.
    world_.SetState(nlohmann::json::object());
    if (c.running) TunnelRunning();
    ASSERT_EQ(Store().Delete(cli::kConnectionRecord), std::nullopt);
    c.setUp(*this);
    // Connection() is empty in the no-record case, so the expiry comparison below runs only when a
    // record was saved.
    const auto before = Connection();
    // Clearing recorded requests makes the counts below cover this run alone.
    fake_.ClearRequests();

    auto r = Run({"heartbeat"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, DeviceAnswer(c.vpnConnected));
    EXPECT_EQ(r.err, "");
    const auto beats = DeviceBeats();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_TRUE(TunnelBeats().empty());
    // One request in total: the device heartbeat and nothing else.
    EXPECT_EQ(fake_.Requests().size(), 1u);
    // The device heartbeat never touches the record.
    if (before) {
      EXPECT_TRUE(Connection()->ExpiresAt.Equal(before->ExpiresAt));
    }
  }
}

TEST_F(HeartbeatTest, AnInvalidSessionFailsBeforeAnyRequest) {
  // Three invalid sessions: none stored, one that expired a second ago, and one built with only a
  // future expiry.
  const std::vector<std::function<void(HeartbeatTest&)>> sessions = {
      [this](HeartbeatTest&) { ASSERT_EQ(this->Store().Delete("session"), std::nullopt); },
      [this](HeartbeatTest&) { this->SaveSession(Time::Now().Add(-1s)); },
      [this](HeartbeatTest&) {
        controlplane::Session session;
        session.ExpiresAt = Time::Now().Add(1h);
        ASSERT_EQ(cli::saveSession(this->Store(), session), std::nullopt);
      },
  };
  TunnelRunning();
  SaveConnection(Record());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    sessions[i](*this);
    ExpectFatalLine(Run({"heartbeat"}), "登录会话无效，请重新登录");
  }
  // The session is checked before any network use, so none of the three runs reached the fake.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(HeartbeatTest, AnUnregisteredDeviceFailsBeforeAnyRequest) {
  TunnelRunning();
  SaveConnection(Record());
  // First the identity lacks a device id, then it is deleted; both give the same message without a
  // request.
  cli::Identity identity;
  identity.PrivateKey = SecretBytes("cHYqvnV9WS8lJPsky1TllPpdyo3bRJBjZ9SnTuPmuQS=");
  identity.PublicKey = "cHVibGljLWtleS1vZi10aGlzLWRldmljZS0zMmJ5dGU=";
  SaveIdentity(identity);
  ExpectFatalLine(Run({"heartbeat"}), "设备尚未注册，请重新登录客户端");
  ASSERT_EQ(Store().Delete(cli::kIdentityRecord), std::nullopt);
  ExpectFatalLine(Run({"heartbeat"}), "设备尚未注册，请重新登录客户端");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(HeartbeatTest, ControlPlaneFailuresAreFatalAndLeaveTheRecord) {
  TunnelRunning();
  SaveConnection(Record());
  const auto before = RecordJson("connection");
  // The fatal line carries the HTTP status and the error code read from the JSON body, and the
  // record stays as it was.
  fake_.Set("POST", "/v1/tunnel-configurations/cfg-42/heartbeat",
            testsupport::ServerReply::Json(404, R"({"error":{"code":"configuration_not_found"}})"));
  ExpectFatalLine(Run({"heartbeat"}), "控制面返回 HTTP 404 (configuration_not_found)");
  EXPECT_EQ(RecordJson("connection"), before);

  // Stopping the service moves the run to the device heartbeat, so this failure comes from that
  // endpoint.
  world_.SetServiceState("STOPPED");
  fake_.Set("POST", "/v1/devices/dev-id/heartbeat",
            testsupport::ServerReply::Json(403, R"({"error":{"code":"device_disabled"}})"));
  ExpectFatalLine(Run({"heartbeat"}), "控制面返回 HTTP 403 (device_disabled)");
}

// A connection through the relay is extended only while its helper runs and its relay is
// connected; otherwise the device heartbeat says the VPN is not connected.
class RelayedHeartbeat : public RelayedConnectionTest {
 protected:
  // The configuration id comes from the state ConnectThroughRelay returned, so the URL is built
  // from it.
  std::vector<testsupport::RecordedRequest> TunnelBeats(const cli::ConnectionState& state) const {
    return fake_.RequestsTo("POST",
                            "/v1/tunnel-configurations/" + state.ConfigurationID + "/heartbeat");
  }
  std::vector<testsupport::RecordedRequest> DeviceBeats() const {
    return fake_.RequestsTo("POST", "/v1/devices/" + Identity()->DeviceID + "/heartbeat");
  }
  // One device heartbeat saying not connected, no tunnel heartbeat, and the stored record
  // identical to its dump before the run.
  void ExpectNotConnected(const cli::ConnectionState& state) {
    const auto before = RecordJson("connection");
    fake_.ClearRequests();
    auto r = Run({"heartbeat"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"online\": true,\n  \"vpnConnected\": false\n}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(DeviceBeats().size(), 1u);
    EXPECT_TRUE(TunnelBeats(state).empty());
    EXPECT_EQ(fake_.Requests().size(), 1u);
    EXPECT_EQ(RecordJson("connection").dump(), before.dump()) << "no extension stored";
  }
};

TEST_F(RelayedHeartbeat, HelperRunningAndConnectedExtendsTheTunnel) {
  // A healthy relayed connection takes the tunnel heartbeat path with the same UTC rewrite of
  // expiresAt.
  const auto state = ConnectThroughRelay();
  fake_.Configure([](testsupport::FakeScenario& s) {
    s.configurationExpiresAt = "2026-01-02T13:04:05.5+08:00";
  });
  fake_.ClearRequests();
  auto r = Run({"heartbeat"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"expiresAt\": \"2026-01-02T13:04:05.5+08:00\",\n  \"online\": true,\n"
            "  \"vpnConnected\": true\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(TunnelBeats(state).size(), 1u);
  EXPECT_TRUE(DeviceBeats().empty());
  EXPECT_EQ(RecordJson("connection")["expiresAt"], "2026-01-02T05:04:05.5Z");
}

TEST_F(RelayedHeartbeat, HelperGoneIsNotConnected) {
  const auto state = ConnectThroughRelay();
  // SIGKILL gives the helper no chance to clean up, and the ready file it leaves behind shows the
  // not-connected verdict does not rest on that file being gone.
  ASSERT_EQ(::kill(static_cast<pid_t>(state.TCPRelayPID), SIGKILL), 0);
  ASSERT_TRUE(WaitForNoHelper(5s));
  ASSERT_TRUE(sys::FileExists(ReadyFileOf(state)));
  ExpectNotConnected(state);
}

TEST_F(RelayedHeartbeat, RelayDownIsNotConnected) {
  const auto state = ConnectThroughRelay();
  // Refusing new connections for a minute before dropping the current one keeps the helper from
  // reconnecting during the test; WaitForReady with false waits until it is no longer ready.
  relay_.RefuseFor(60s);
  relay_.Drop();
  ASSERT_TRUE(WaitForReady(state, false, 5s));
  // The helper is still alive, so only the relay state makes this run not connected.
  ASSERT_EQ(Helpers().size(), 1u);
  ExpectNotConnected(state);
}

}  // namespace
}  // namespace quelmaris::e2e

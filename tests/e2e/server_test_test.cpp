// "server-test" run as a process: every way it ends before the pause. The whole run with its
// 45-second pause is in the slow suite.
#include <gtest/gtest.h>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

// The key saved as the identity's public key and placed in device lists; tests compare it only as
// a whole string.
constexpr const char* kPublicKey = "cHVibGljLWtleS1vZi10aGlzLWRldmljZS0zMmJ5dGU=";

class ServerTestTest : public ConnectTest {
 protected:
  // deviceID defaults to "dev-stored" so a test can show the stored id does not pick the device;
  // the ASSERT here only returns from this helper, not from the test.
  void SaveIdentity(const std::string& publicKey, const std::string& deviceID = "dev-stored") {
    cli::Identity identity;
    identity.PrivateKey = SecretBytes("cHYqvnV9WS8lJPsky1TllPpdyo3bRJBjZ9SnTuPmuQS=");
    identity.PublicKey = publicKey;
    identity.DeviceID = deviceID;
    ASSERT_EQ(Store().Save(cli::kIdentityRecord, identity), std::nullopt);
  }
  // devices is JSON array text; it is wrapped in a devices object and served to every GET
  // /v1/devices.
  void ListDevices(const std::string& devices) {
    fake_.Set("GET", "/v1/devices",
              testsupport::ServerReply::Json(200, R"({"devices":)" + devices + "}"));
  }
  // The tunnel configuration requests recorded so far, whatever their outcome.
  std::vector<testsupport::RecordedRequest> Issues() const {
    return fake_.RequestsTo("POST", "/v1/tunnel-configurations");
  }
  // Every DELETE the fake server saw, whatever its path, so a test can prove no revocation was
  // tried at all.
  std::vector<testsupport::RecordedRequest> AnyRevocation() const {
    std::vector<testsupport::RecordedRequest> out;
    for (const auto& request : fake_.Requests()) {
      if (request.method == "DELETE") out.push_back(request);
    }
    return out;
  }
};

// First no session at all, then one that expired a second ago; neither reaches the server.
TEST_F(ServerTestTest, SessionProblemsEndBeforeAnyRequest) {
  SaveIdentity(kPublicKey);
  ASSERT_EQ(Store().Delete("session"), std::nullopt);
  ExpectFatalLine(Run({"server-test"}), "尚未登录，请先运行 login");
  SaveSession(Time::Now().Add(-1s));
  ExpectFatalLine(Run({"server-test", "--region", "hk"}), "登录会话已经过期，请重新登录");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ServerTestTest, WithoutAnIdentityNothingIsAsked) {
  // A missing identity and one saved with an empty public key give the same message.
  ExpectFatalLine(Run({"server-test"}), "尚未建立本机设备身份，请先运行一次 connect-test");
  SaveIdentity("");
  ExpectFatalLine(Run({"server-test"}), "尚未建立本机设备身份，请先运行一次 connect-test");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ServerTestTest, AnIdentityUnknownToTheAccountIssuesNothing) {
  SaveIdentity(kPublicKey);
  // Keys are compared byte for byte; the stored device id plays no part.
  ListDevices(R"([{"id":"dev-stored","publicKey":"cHVibGljLWtleS1vZi10aGlzLWRldmljZS0zMmJ5dGU"},)"
              R"({"id":"dev-x","publicKey":" cHVibGljLWtleS1vZi10aGlzLWRldmljZS0zMmJ5dGU="}])");
  // Neither listed key equals kPublicKey exactly, one short by its last character and one with a
  // leading space, so the lookup fails even though dev-stored appears in the list.
  ExpectFatalLine(Run({"server-test"}), "本机设备身份未在账户中登记");
  EXPECT_EQ(fake_.RequestsTo("GET", "/v1/devices").size(), 1u);
  // The device list is asked for with the saved session token as a bearer token.
  EXPECT_EQ(fake_.RequestsTo("GET", "/v1/devices")[0].Header("Authorization"),
            std::string("Bearer ") + kToken);
  EXPECT_TRUE(Issues().empty());
  EXPECT_TRUE(AnyRevocation().empty());
}

TEST_F(ServerTestTest, ControlPlaneErrorsEndTheCommand) {
  SaveIdentity(kPublicKey);
  // A 503 on the device list ends the command before anything is issued; the code from the error
  // body is shown in parentheses.
  fake_.Set("GET", "/v1/devices",
            testsupport::ServerReply::Json(503, R"({"error":{"code":"maintenance"}})"));
  ExpectFatalLine(Run({"server-test"}), "控制面返回 HTTP 503 (maintenance)");
  EXPECT_TRUE(Issues().empty());

  // dev-a has another key while dev-b and dev-c both carry kPublicKey, so the issued body must
  // name dev-b.
  ListDevices(std::string(R"([{"id":"dev-a","publicKey":"other"},{"id":"dev-b","publicKey":")") +
              kPublicKey + R"("},{"id":"dev-c","publicKey":")" + kPublicKey + R"("}])");
  fake_.Set("POST", "/v1/tunnel-configurations",
            testsupport::ServerReply::Json(409, R"({"error":{"code":"region_full"}})"));
  // Region and route carry surrounding spaces and tabs, and one flag uses the = form, to show
  // trimming and both flag syntaxes.
  ExpectFatalLine(Run({"server-test", "--region", "  jp \t", "--route", " r-2 ",
                       "--entry-latency-ms", "35", "--entry-jitter-ms=4",
                       "--entry-packet-loss-percent", "1.5", "--estimated-path-latency-ms", "80"}),
                  "控制面返回 HTTP 409 (region_full)");
  const auto issues = Issues();
  ASSERT_EQ(issues.size(), 1u);
  const auto body = nlohmann::json::parse(issues[0].body);
  // The first device with the identity's key, the trimmed flags and the four measurements.
  EXPECT_EQ(body.value("deviceId", ""), "dev-b");
  EXPECT_EQ(body.value("regionId", ""), "jp");
  EXPECT_EQ(body.value("routeId", ""), "r-2");
  EXPECT_EQ(body["entryLatencyMs"], 35);
  EXPECT_EQ(body["entryJitterMs"], 4);
  EXPECT_EQ(body["entryPacketLossPercent"], 1.5);
  EXPECT_EQ(body["estimatedPathLatencyMs"], 80);
  // The fatal path ends at once: no revocation runs behind it.
  EXPECT_TRUE(AnyRevocation().empty());
}

TEST_F(ServerTestTest, FlagErrorsAndHelp) {
  // An unknown flag exits with status 2 and writes the usage text to standard error.
  auto r = Run({"server-test", "--bogus"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("Usage of server-test:"), std::string::npos) << r.err;
  r = Run({"server-test", "--entry-latency-ms", "fast"});
  EXPECT_EQ(r.exitStatus, 2);
  // -h exits with 0 but, like the flag errors, prints its help to standard error.
  r = Run({"server-test", "-h"});
  EXPECT_EQ(r.exitStatus, 0);
  for (const char* text : {"Usage of server-test:", "sg-central", "VPN 地区 ID", "VPN 中转线路 ID",
                           "本机到所选中转入口的丢包率", "预计完整链路延迟"}) {
    EXPECT_NE(r.err.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace quelmaris::e2e

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/secret.h"
#include "controlplane/client.h"
#include "fixture.h"

namespace quelmaris::controlplane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServerReply;

class EndpointsTest : public ControlPlaneTest {
 protected:
  std::string token() { return fake().Scenario().accessToken; }
};

TEST_F(EndpointsTest, LoginTrimsTheEmailAndSendsThePasswordUnchanged) {
  fake().Configure([](testsupport::FakeScenario& s) { s.password = "  pa\"ss\\<w>&rd \t"; });
  const SecretBytes password("  pa\"ss\\<w>&rd \t");
  auto session = client().Login(ctx(), " \tuser@example.com\n", password);
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  EXPECT_EQ(session->AccessToken.view(), "token-3f9a1c");
  EXPECT_EQ(session->Account.ID, "acc-1");
  EXPECT_EQ(session->Account.SubscriptionExpiresAt.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(session->ExpiresAt.FormatRFC3339(), "2099-01-02T03:04:05Z");

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/auth/login");
  EXPECT_EQ(request.body,
            R"({"email":"user@example.com","password":"  pa\"ss\\\u003cw\u003e\u0026rd \t"})");
  EXPECT_EQ(request.Header("Authorization"), std::nullopt);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
}

TEST_F(EndpointsTest, LoginRefusalNeverShowsThePassword) {
  const SecretBytes password("wrong-secret-pw");
  auto session = client().Login(ctx(), "user@example.com", password);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().Text(), "控制面返回 HTTP 401 (invalid_credentials)");
  EXPECT_THAT(session.error().Text(), Not(HasSubstr("wrong-secret-pw")));
}

TEST_F(EndpointsTest, IncompleteLoginRepliesAreRefused) {
  const std::string account = R"({"id":"acc-1","email":"user@example.com"})";
  const std::string replies[] = {
      R"({"account":)" + account + R"(,"accessToken":"","expiresAt":"2099-01-01T00:00:00Z"})",
      R"({"account":)" + account + R"(,"expiresAt":"2099-01-01T00:00:00Z"})",
      R"({"account":{"id":""},"accessToken":"t","expiresAt":"2099-01-01T00:00:00Z"})",
      R"({"accessToken":"t","expiresAt":"2099-01-01T00:00:00Z"})",
      R"({"account":)" + account + R"(,"accessToken":"t","expiresAt":"0001-01-01T00:00:00Z"})",
      R"({"account":)" + account + R"(,"accessToken":"t"})",
      "{}",
  };
  const SecretBytes password("pw");
  for (const auto& reply : replies) {
    fake().Set("POST", "/v1/auth/login", ServerReply::Json(200, reply));
    auto session = client().Login(ctx(), "user@example.com", password);
    ASSERT_FALSE(session.has_value()) << reply;
    EXPECT_EQ(session.error().Text(), "登录响应不完整");
    EXPECT_EQ(session.error().Cause(), nullptr);
  }
}

// A token is later written into a header line: a line feed in it would add headers of the
// server's choosing to every request, a NUL would cut it short without a word.
TEST_F(EndpointsTest, ALoginTokenWithControlCharactersIsRefused) {
  const std::string account = R"({"id":"acc-1","email":"user@example.com"})";
  const SecretBytes password("pw");
  for (const char* token : {R"(t\r\nX-Injected: 1)", R"(t\u0000tail)", R"(t\tx)", R"(t\u007f)"}) {
    fake().Set("POST", "/v1/auth/login",
               ServerReply::Json(200, R"({"account":)" + account + R"(,"accessToken":")" + token +
                                          R"(","expiresAt":"2099-01-01T00:00:00Z"})"));
    auto session = client().Login(ctx(), "user@example.com", password);
    ASSERT_FALSE(session.has_value()) << token;
    EXPECT_EQ(session.error().Text(), "登录响应不完整") << token;
  }
}

// A stored session is only as trustworthy as the user's own files: its token never becomes a
// header line when it could end one early or start another.
TEST_F(EndpointsTest, ATokenWithControlCharactersNeverReachesTheServer) {
  for (const std::string& token :
       {std::string("token-3f9a1c\r\nX-Injected: 1"), std::string("token-3f9a1c\0tail", 17),
        std::string("token-3f9a1c\n")}) {
    auto account = client().Account(ctx(), token);
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().Text(),
              "连接控制面: Get \"" + fake().URL() +
                  "/v1/account\": net/http: invalid header field value for \"Authorization\"");
  }
  EXPECT_TRUE(fake().Requests().empty());
}

TEST_F(EndpointsTest, LoginReplyWithBadTimeFailsToParse) {
  fake().Set("POST", "/v1/auth/login",
             ServerReply::Json(200, R"({"account":{"id":"a"},"accessToken":"t",)"
                                    R"("expiresAt":"tomorrow"})"));
  auto session = client().Login(ctx(), "e", SecretBytes("pw"));
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().Text(), ::testing::StartsWith("解析控制面响应: "));
}

TEST_F(EndpointsTest, AccountNeedsAnIdentifier) {
  auto account = client().Account(ctx(), token());
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  EXPECT_EQ(account->PlanID, "plan-pro");
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/account");
  EXPECT_EQ(request.Header("Authorization"), "Bearer " + token());

  for (const char* reply : {R"({"account":{"id":"","email":"x"}})", "{}", "null"}) {
    fake().Set("GET", "/v1/account", ServerReply::Json(200, reply));
    auto incomplete = client().Account(ctx(), token());
    ASSERT_FALSE(incomplete.has_value()) << reply;
    EXPECT_EQ(incomplete.error().Text(), "账户响应不完整");
  }
}

TEST_F(EndpointsTest, TokenNeverAppearsInErrors) {
  const std::string secret = "very-secret-bearer-token";
  auto account = client().Account(ctx(), secret);
  ASSERT_FALSE(account.has_value());
  EXPECT_THAT(account.error().Text(), Not(HasSubstr(secret)));
  fake().Server().Stop();
  auto unreachable = client().Devices(ctx(), secret);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().Text(), Not(HasSubstr(secret)));
}

TEST_F(EndpointsTest, ListEndpointsUseTheirPathsAndAuthorization) {
  struct Case {
    std::string path;
    bool authorized;
    std::function<bool()> call;
  } cases[] = {
      {"/v1/plans", false, [&] { return client().Plans(ctx()).has_value(); }},
      {"/v1/regions", false, [&] { return client().Regions(ctx()).has_value(); }},
      {"/v1/account/regions", true,
       [&] { return client().AccountRegions(ctx(), token()).has_value(); }},
      {"/v1/devices", true, [&] { return client().Devices(ctx(), token()).has_value(); }},
      {"/v1/tickets", true, [&] { return client().Tickets(ctx(), token()).has_value(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call()) << c.path;
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "GET") << c.path;
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.Header("Authorization").has_value(), c.authorized) << c.path;
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(EndpointsTest, MissingListIsEmptyAndAnEmptyListStaysEmpty) {
  fake().Set("GET", "/v1/devices", ServerReply::Json(200, "{}"));
  auto missing = client().Devices(ctx(), token());
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());

  fake().Set("GET", "/v1/devices", ServerReply::Json(200, R"({"devices":[]})"));
  auto empty = client().Devices(ctx(), token());
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  fake().Set("GET", "/v1/regions", ServerReply::Json(200, R"({"regions":null})"));
  auto regions = client().Regions(ctx());
  ASSERT_TRUE(regions.has_value());
  EXPECT_FALSE(regions->has_value());
}

TEST_F(EndpointsTest, RegionsAreDecodedCompletely) {
  auto regions = client().AccountRegions(ctx(), token());
  ASSERT_TRUE(regions.has_value()) << regions.error().Text();
  ASSERT_EQ((*regions)->size(), 2u);
  const Region& hk = (*regions)->at(0);
  EXPECT_EQ(hk.ProbePort, 443);
  EXPECT_EQ(hk.ExitLatencyMS, 12.5);
  EXPECT_EQ(hk.ExitPacketLoss, 0.0);
  ASSERT_TRUE(hk.EntryCandidates.has_value());
  EXPECT_EQ(hk.EntryCandidates->at(0).UtilizationPercent, 35);
  const Region& jp = (*regions)->at(1);
  EXPECT_TRUE(jp.Free);
  EXPECT_FALSE(jp.ExitLatencyMS.has_value());
  EXPECT_FALSE(jp.EntryCandidates.has_value());
}

TEST_F(EndpointsTest, EnrollDeviceSendsNameAndKeyUnchanged) {
  auto device = client().EnrollDevice(ctx(), token(), " Windows - PC ", "pk+/= ");
  ASSERT_TRUE(device.has_value()) << device.error().Text();
  EXPECT_EQ(device->ID, "dev-1");
  EXPECT_EQ(device->Name, " Windows - PC ");
  const auto request = onlyRequest();
  EXPECT_EQ(request.target, "/v1/devices");
  EXPECT_EQ(request.body, R"({"name":" Windows - PC ","publicKey":"pk+/= "})");

  auto listed = client().Devices(ctx(), token());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->at(0).PublicKey, "pk+/= ");

  fake().Set("POST", "/v1/devices", ServerReply::Json(201, "{}"));
  auto bare = client().EnrollDevice(ctx(), token(), "n", "k");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->ID, "");
}

TEST_F(EndpointsTest, IdentifiersInPathsAreEscapedAsOneSegment) {
  ASSERT_EQ(client().HeartbeatDevice(ctx(), token(), "dev/1 x?;,"), std::nullopt);
  EXPECT_EQ(onlyRequest().target, "/v1/devices/dev%2F1%20x%3F%3B%2C/heartbeat");
  ASSERT_EQ(client().RevokeTunnel(ctx(), token(), "a/b"), std::nullopt);
  EXPECT_EQ(onlyRequest().target, "/v1/tunnel-configurations/a%2Fb");
  ASSERT_TRUE(client().TunnelConfigurationReady(ctx(), token(), "cfg:1@x").has_value());
  EXPECT_EQ(onlyRequest().target, "/v1/tunnel-configurations/cfg:1@x/ready");
  ASSERT_TRUE(client().HeartbeatTunnel(ctx(), token(), "c#1", "d").has_value());
  EXPECT_EQ(onlyRequest().target, "/v1/tunnel-configurations/c%231/heartbeat");
}

TEST_F(EndpointsTest, RevokeTunnelSendsDeleteWithoutBody) {
  ASSERT_EQ(client().RevokeTunnel(ctx(), token(), "dev-7"), std::nullopt);
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/v1/tunnel-configurations/dev-7");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.Header("Authorization"), "Bearer " + token());

  fake().Set("DELETE", "/v1/tunnel-configurations/dev-7",
             ServerReply::Json(404, R"({"error":{"code":"not_found"}})"));
  const auto refused = client().RevokeTunnel(ctx(), token(), "dev-7");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Text(), "控制面返回 HTTP 404 (not_found)");
}

TEST_F(EndpointsTest, IssueTunnelSendsOnlyMeasuredMetrics) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string route;
    std::int64_t latency, jitter;
    double loss;
    std::int64_t path;
    std::string body;
  } cases[] = {
      {"", 0, 0, 0, 0, R"({"deviceId":"d 1","regionId":"hk","routeId":""})"},
      {"  sz-1 ", 42, 3, 0.5, 120,
       R"({"deviceId":"d 1","entryJitterMs":3,"entryLatencyMs":42,"entryPacketLossPercent":0.5,)"
       R"("estimatedPathLatencyMs":120,"regionId":"hk","routeId":"sz-1"})"},
      {"r", -5, -1, -0.5, -7, R"({"deviceId":"d 1","regionId":"hk","routeId":"r"})"},
      {"r", 0, 0, nan, 0, R"({"deviceId":"d 1","regionId":"hk","routeId":"r"})"},
      {"r", 1, 0, 0.1, 0,
       R"({"deviceId":"d 1","entryLatencyMs":1,"entryPacketLossPercent":0.1,"regionId":"hk",)"
       R"("routeId":"r"})"},
      {"r", 0, 0, 100.0 / 3, 0,
       R"({"deviceId":"d 1","entryPacketLossPercent":33.333333333333336,"regionId":"hk",)"
       R"("routeId":"r"})"},
      {"r", 0, 0, 2, 0,
       R"({"deviceId":"d 1","entryPacketLossPercent":2,"regionId":"hk","routeId":"r"})"},
  };
  for (const auto& c : cases) {
    auto configuration = client().IssueTunnelWithMetrics(ctx(), token(), "d 1", "hk", c.route,
                                                         c.latency, c.jitter, c.loss, c.path);
    ASSERT_TRUE(configuration.has_value()) << configuration.error().Text();
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/tunnel-configurations");
    EXPECT_EQ(request.body, c.body);
  }
}

TEST_F(EndpointsTest, IssueTunnelReturnsTheConfiguration) {
  fake().Configure(
      [](testsupport::FakeScenario& s) { s.tcpFallbackURL = "wss://relay.example/t"; });
  auto configuration =
      client().IssueTunnelWithMetrics(ctx(), token(), "dev-1", "hk", "sz-1", 0, 0, 0, 0);
  ASSERT_TRUE(configuration.has_value()) << configuration.error().Text();
  EXPECT_EQ(configuration->DeviceID, "dev-1");
  EXPECT_EQ(configuration->RouteID, "sz-1");
  EXPECT_EQ(configuration->Interface.Addresses, std::vector<std::string>{"10.64.0.2/32"});
  EXPECT_EQ(configuration->Peer.AllowedIPs, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(configuration->Peer.PersistentKeepaliveSecond, 25);
  EXPECT_EQ(configuration->TCPFallbackURL, "wss://relay.example/t");
  EXPECT_EQ(configuration->ExpiresAt.FormatRFC3339(), "2099-01-01T01:00:00Z");
}

TEST_F(EndpointsTest, ReadinessDelayHonoursOnlySensibleValues) {
  struct Case {
    std::string reply;
    bool ready;
    int delayMs;
  } cases[] = {
      {R"({"ready":true,"retryAfterMillis":50})", true, 250},
      {R"({"ready":false,"retryAfterMillis":100})", false, 100},
      {R"({"ready":false,"retryAfterMillis":1000})", false, 1000},
      {R"({"ready":false,"retryAfterMillis":1001})", false, 250},
      {R"({"ready":false,"retryAfterMillis":0})", false, 250},
      {R"({"ready":false,"retryAfterMillis":-300})", false, 250},
      {R"({"ready":true})", true, 250},
      {R"({"retryAfterMillis":500})", false, 500},
  };
  for (const auto& c : cases) {
    fake().Set("GET", "/v1/tunnel-configurations/cfg-1/ready", ServerReply::Json(200, c.reply));
    auto readiness = client().TunnelConfigurationReady(ctx(), token(), "cfg-1");
    ASSERT_TRUE(readiness.has_value()) << c.reply;
    EXPECT_EQ(readiness->Ready, c.ready) << c.reply;
    EXPECT_EQ(readiness->RetryAfter, std::chrono::milliseconds(c.delayMs)) << c.reply;
  }
  fake().Set("GET", "/v1/tunnel-configurations/cfg-1/ready",
             ServerReply::Json(200, R"({"ready":true,"retryAfterMillis":150.5})"));
  auto fractional = client().TunnelConfigurationReady(ctx(), token(), "cfg-1");
  ASSERT_FALSE(fractional.has_value());
  EXPECT_THAT(fractional.error().Text(), ::testing::StartsWith("解析控制面响应: "));
}

TEST_F(EndpointsTest, HeartbeatTunnelSendsTheDeviceAndReturnsTheNewExpiry) {
  auto expiry = client().HeartbeatTunnel(ctx(), token(), "cfg-1", "dev-1");
  ASSERT_TRUE(expiry.has_value()) << expiry.error().Text();
  EXPECT_EQ(expiry->FormatRFC3339(), "2099-01-01T01:00:00Z");
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/tunnel-configurations/cfg-1/heartbeat");
  EXPECT_EQ(request.body, R"({"deviceId":"dev-1"})");

  fake().Set("POST", "/v1/tunnel-configurations/cfg-1/heartbeat", ServerReply::Json(200, "{}"));
  auto missing = client().HeartbeatTunnel(ctx(), token(), "cfg-1", "dev-1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->IsZero());
}

TEST_F(EndpointsTest, CreateTicketTrimsAllThreeValues) {
  auto ticket = client().CreateTicket(ctx(), token(), " billing ", "\t没有网络 ", " 连接失败\n");
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
  EXPECT_EQ(ticket->Status, "open");
  EXPECT_EQ(ticket->Subject, "没有网络");
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/tickets");
  EXPECT_EQ(request.body, R"({"category":"billing","message":"连接失败","subject":"没有网络"})");

  auto listed = client().Tickets(ctx(), token());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->size(), 1u);

  fake().Set("POST", "/v1/tickets", ServerReply::Json(201, R"({"ticket":{"subject":"s"}})"));
  auto incomplete = client().CreateTicket(ctx(), token(), "c", "s", "m");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().Text(), "工单响应不完整");
}

}  // namespace
}  // namespace quelmaris::controlplane

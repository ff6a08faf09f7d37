#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controlplane/client.h"
#include "fixture.h"
#include "support/https_server.h"

namespace quelmaris::controlplane {
namespace {

using ::testing::StartsWith;
using testsupport::HttpsServer;
using testsupport::ServerReply;
using testsupport::ServerRequest;

// A public site stand-in that answers every request the same way and counts them.
class Site {
 public:
  Site(const testsupport::TestCA& ca, ServerReply reply)
      : server_(ca.Leaf(), [this, reply](const ServerRequest& request) {
          ++hits_;
          std::lock_guard lock(mutex_);
          last_ = request;
          return reply;
        }) {}
  std::string URL() const { return server_.URL() + "/"; }
  int Hits() const { return hits_.load(); }
  ServerRequest Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  void Stop() { server_.Stop(); }

 private:
  std::atomic<int> hits_{0};
  std::mutex mutex_;
  ServerRequest last_;
  HttpsServer server_;
};

ServerReply page(int status, std::size_t bytes) {
  ServerReply reply = ServerReply::Json(status, std::string(bytes, 'x'));
  reply.headers.emplace_back("Content-Type", "text/html");
  return reply;
}

class ConnectivityCheckTest : public ControlPlaneTest {
 protected:
  Status check(std::vector<std::string> targets,
               std::chrono::milliseconds timeout = std::chrono::seconds(4)) {
    return client().WithConnectivityTargets(std::move(targets)).ConnectivityCheck(ctx(timeout));
  }
};

TEST_F(ConnectivityCheckTest, FirstGoodPageSucceedsWithoutTryingTheSecond) {
  Site first(ca(), page(200, 600));
  Site second(ca(), page(200, 600));
  EXPECT_EQ(check({first.URL(), second.URL()}), std::nullopt);
  EXPECT_EQ(first.Hits(), 1);
  EXPECT_EQ(second.Hits(), 0);
  const auto request = first.Last();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/");
  EXPECT_EQ(request.Header("Accept"), "text/html,*/*");
  EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(request.Header("User-Agent"), "QuelmarisVPN-Windows/1.0.36 (windows; amd64)");
  EXPECT_EQ(request.Header("Authorization"), std::nullopt);
  EXPECT_TRUE(fake().Requests().empty());
}

TEST_F(ConnectivityCheckTest, StatusAndSizeRules) {
  struct Case {
    int status;
    std::size_t bytes;
    bool passes;
  } cases[] = {
      {200, 512, true},   {200, 511, false}, {404, 1000, true}, {499, 600, true},
      {500, 1000, false}, {503, 600, false}, {204, 0, false},   {200, 100000, true},
  };
  for (const auto& c : cases) {
    Site site(ca(), page(c.status, c.bytes));
    const auto status = check({site.URL()});
    EXPECT_EQ(!status.has_value(), c.passes) << c.status << " " << c.bytes;
    if (status) {
      const std::size_t counted = std::min<std::size_t>(c.bytes, 4096);
      EXPECT_EQ(status->Text(), "VPN 线路真实联网检查失败: " + site.URL() + " returned HTTP " +
                                    std::to_string(c.status) + " with " + std::to_string(counted) +
                                    " bytes: <nil>");
    }
  }
}

TEST_F(ConnectivityCheckTest, ShortPageFailsAndTheSecondTargetIsTried) {
  Site first(ca(), page(200, 300));
  Site second(ca(), page(200, 5000));
  EXPECT_EQ(check({first.URL(), second.URL()}), std::nullopt);
  EXPECT_EQ(first.Hits(), 1);
  EXPECT_EQ(second.Hits(), 1);
}

TEST_F(ConnectivityCheckTest, FinalErrorWrapsTheLastTargetsFailure) {
  Site unreachable(ca(), page(200, 600));
  const std::string gone = unreachable.URL();
  unreachable.Stop();
  Site small(ca(), page(200, 300));
  const auto status = check({gone, small.URL()});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "VPN 线路真实联网检查失败: " + small.URL() +
                                " returned HTTP 200 with 300 bytes: <nil>");
  ASSERT_NE(status->Cause(), nullptr);
  EXPECT_EQ(status->Cause()->Text(), small.URL() + " returned HTTP 200 with 300 bytes: <nil>");

  const auto reversed = check({small.URL(), gone});
  ASSERT_TRUE(reversed.has_value());
  EXPECT_THAT(reversed->Text(), StartsWith("VPN 线路真实联网检查失败: Get \"" + gone + "\": "));
}

TEST_F(ConnectivityCheckTest, CutPageReportsTheReadError) {
  ServerReply cut = page(200, 700);
  cut.mode = ServerReply::Mode::CutBody;
  Site site(ca(), cut);
  const auto status = check({site.URL()});
  ASSERT_TRUE(status.has_value());
  EXPECT_THAT(status->Text(), StartsWith("VPN 线路真实联网检查失败: " + site.URL() +
                                         " returned HTTP 200 with 700 bytes: "));
  EXPECT_THAT(status->Text(), ::testing::Not(::testing::EndsWith("<nil>")));
}

// Reading ends at 4,096 bytes: what the site does after them no longer counts.
TEST_F(ConnectivityCheckTest, PageThatStallsAfterTheCountedBytesStillPasses) {
  for (const std::size_t sent : {std::size_t{4096}, std::size_t{6000}}) {
    ServerReply stalling = page(200, 8192);
    stalling.stallAfterBodyBytes = sent;
    stalling.stall = std::chrono::seconds(10);
    Site site(ca(), stalling);
    EXPECT_EQ(check({site.URL()}), std::nullopt) << sent;
  }
}

TEST_F(ConnectivityCheckTest, ExpiredTokenFailsTheSecondTargetAtOnce) {
  ServerReply stalled = page(200, 600);
  stalled.delay = std::chrono::seconds(10);
  Site slow(ca(), stalled);
  Site second(ca(), page(200, 600));
  const auto start = std::chrono::steady_clock::now();
  const auto status = check({slow.URL(), second.URL()}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(),
            "VPN 线路真实联网检查失败: Get \"" + second.URL() + "\": context deadline exceeded");
  EXPECT_TRUE(status->Is(Condition::DeadlineExceeded));
  EXPECT_EQ(second.Hits(), 0);
}

TEST_F(ConnectivityCheckTest, EmptyTargetListIsReported) {
  const auto status = check({});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "VPN 线路真实联网检查失败: no connectivity targets configured");
}

TEST_F(ConnectivityCheckTest, RedirectedPageIsFollowed) {
  Site target(ca(), page(200, 800));
  Site mover(ca(), ServerReply::Redirect(target.URL(), 301));
  EXPECT_EQ(check({mover.URL()}), std::nullopt);
  EXPECT_EQ(target.Hits(), 1);
}

class ReportDataPlaneTest : public ControlPlaneTest {};

TEST_F(ReportDataPlaneTest, BodiesForEachResult) {
  const std::string token = fake().Scenario().accessToken;
  struct Case {
    std::string result;
    std::string body;
  } cases[] = {
      {"success",
       R"({"appVersion":"1.0.36","category":"data_plane","level":"info","metadata":)"
       R"({"result":"success","routeId":"sz-1","transport":"udp"},"osVersion":"windows",)"
       R"("platform":"windows","summary":"VPN 线路真实联网检查通过"})"},
      {"failure",
       R"({"appVersion":"1.0.36","category":"data_plane","level":"error","metadata":)"
       R"({"result":"failure","routeId":"sz-1","transport":"udp"},"osVersion":"windows",)"
       R"("platform":"windows","summary":"VPN 线路真实联网检查失败"})"},
      {"timeout",
       R"({"appVersion":"1.0.36","category":"data_plane","level":"error","metadata":)"
       R"({"result":"failure","routeId":"sz-1","transport":"udp"},"osVersion":"windows",)"
       R"("platform":"windows","summary":"VPN 线路真实联网检查失败"})"},
      {"", R"({"appVersion":"1.0.36","category":"data_plane","level":"error","metadata":)"
           R"({"result":"failure","routeId":"sz-1","transport":"udp"},"osVersion":"windows",)"
           R"("platform":"windows","summary":"VPN 线路真实联网检查失败"})"},
      {"Success",
       R"({"appVersion":"1.0.36","category":"data_plane","level":"error","metadata":)"
       R"({"result":"failure","routeId":"sz-1","transport":"udp"},"osVersion":"windows",)"
       R"("platform":"windows","summary":"VPN 线路真实联网检查失败"})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(client().ReportDataPlane(ctx(), token, "dev-1", "sz-1", "udp", c.result),
              std::nullopt);
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/devices/dev-1/diagnostics");
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + token);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, c.body) << c.result;
  }
}

TEST_F(ReportDataPlaneTest, RouteAndTransportPassUnchangedAndTheDeviceIsEscaped) {
  const std::string token = fake().Scenario().accessToken;
  ASSERT_EQ(client().ReportDataPlane(ctx(), token, "dev 1/x", "", "tcp_tls", "success"),
            std::nullopt);
  const auto request = onlyRequest();
  EXPECT_EQ(request.target, "/v1/devices/dev%201%2Fx/diagnostics");
  EXPECT_EQ(request.body,
            R"({"appVersion":"1.0.36","category":"data_plane","level":"info","metadata":)"
            R"({"result":"success","routeId":"","transport":"tcp_tls"},"osVersion":"windows",)"
            R"("platform":"windows","summary":"VPN 线路真实联网检查通过"})");
}

TEST_F(ReportDataPlaneTest, RefusalIsReturnedAsIs) {
  fake().Set("POST", "/v1/devices/dev-1/diagnostics",
             ServerReply::Json(403, R"({"error":{"code":"forbidden"}})"));
  const auto status = client().ReportDataPlane(ctx(), fake().Scenario().accessToken, "dev-1", "r",
                                               "udp", "success");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "控制面返回 HTTP 403 (forbidden)");
  fake().Set("POST", "/v1/devices/dev-1/diagnostics", ServerReply::Json(200, "not json"));
  EXPECT_EQ(client().ReportDataPlane(ctx(), "t", "dev-1", "r", "udp", "success"), std::nullopt);
}

}  // namespace
}  // namespace quelmaris::controlplane

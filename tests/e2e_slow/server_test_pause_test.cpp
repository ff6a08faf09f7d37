// The whole "server-test" run, with its fixed 45-second pause between issuing and revoking.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

// The stored identity names a device the server no longer lists. The device list below holds the
// same public key under "dev-live", and the issue request must use that ID, so the device is found
// by its key and not by the stored ID.
TEST_F(ConnectTest, ServerTestIssuesWaitsAndRevokes) {
  const std::string publicKey = "cHVibGljLWtleS1vZi10aGlzLWRldmljZS0zMmJ5dGU=";
  cli::Identity identity;
  identity.PrivateKey = SecretBytes("cHYqvnV9WS8lJPsky1TllPpdyo3bRJBjZ9SnTuPmuQS=");
  identity.PublicKey = publicKey;
  identity.DeviceID = "dev-stale";
  ASSERT_EQ(Store().Save(cli::kIdentityRecord, identity), std::nullopt);
  fake_.Set("GET", "/v1/devices",
            testsupport::ServerReply::Json(
                200, R"({"devices":[{"id":"dev-other","publicKey":"b3RoZXI="},)"
                     R"({"id":"dev-live","publicKey":")" +
                         publicKey + R"("}]})"));
  // Clears the calls made during setup, so the empty check at the end covers only the server-test
  // run.
  world_.ClearCalls();

  const auto start = std::chrono::steady_clock::now();
  // The region is given with spaces around it, and both the output and the issue body expect plain
  // "hk".
  auto r = Run({"server-test", "--region", " hk "});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "服务器分配成功：地区=hk，端点=" + gateway_.Address() +
                       "；未安装本机隧道，等待网关同步测试 Peer…\n"
                       "服务器验证任务已撤销，等待网关自动回收测试 Peer。\n");
  // The run takes at least the fixed 45-second pause and leaves under 15 seconds for everything
  // else.
  EXPECT_GE(elapsed, 45s);
  EXPECT_LT(elapsed, 60s);

  // Three requests: the device list, the issue with default route and no metrics, the revoke.
  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].path, "/v1/tunnel-configurations");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            (nlohmann::json{{"deviceId", "dev-live"}, {"regionId", "hk"}, {"routeId", ""}}));
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].path, "/v1/tunnel-configurations/dev-live");
  for (const auto& request : requests) {
    EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kToken);
  }
  // No tunnel, no route, nothing stored.
  EXPECT_TRUE(world_.Calls().empty());
  EXPECT_FALSE(Connection());
}

}  // namespace
}  // namespace quelmaris::e2e

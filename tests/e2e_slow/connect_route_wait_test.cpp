// The 6-second route-ready wait of connect, run to its end once.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

TEST_F(ConnectTest, RouteThatNeverBecomesReadyIsRevokedAfterSixSeconds) {
  fake_.Configure([](testsupport::FakeScenario& s) {
    s.ready = false;
    s.retryAfterMillis = 1000;
  });
  // A transient failure as the last answers must not change the outcome.
  const auto started = std::chrono::steady_clock::now();
  auto r = Run({"connect", "--region", "hk", "--route", "sz-1", "--allow-default-route"});
  const auto took = std::chrono::steady_clock::now() - started;
  ExpectFatalLine(r, "线路节点同步超时，已停止本次连接并自动避开该线路");
  EXPECT_EQ(r.out, "正在等待所选中转线路生效……\n");
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LT(took, std::chrono::seconds(20));
  const auto polls = fake_.RequestsTo("GET", "/v1/tunnel-configurations/cfg-2/ready").size();
  EXPECT_GE(polls, 6u);
  EXPECT_LE(polls, 8u);
  ASSERT_EQ(Revocations().size(), 1u);
  EXPECT_EQ(Revocations()[0].Header("Authorization"), std::string("Bearer ") + kToken);
  // Nothing else was touched.
  EXPECT_TRUE(world_.CallsOf("wireguard.exe").empty());
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_FALSE(Connection());
  EXPECT_EQ(Identity()->DeviceID, "dev-1");
}

}  // namespace
}  // namespace quelmaris::e2e

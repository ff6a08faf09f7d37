// A request that changes something reaches the control plane at most once from the transport,
// even when the connection it went over dies after the server read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controlplane/fixture.h"

namespace quelmaris::controlplane {
namespace {

using ::testing::StartsWith;
using testsupport::ServerReply;

class NoResendTest : public ControlPlaneTest {
 protected:
  static ServerReply ResetAfterReading() {
    ServerReply reset;
    reset.mode = ServerReply::Mode::Reset;
    return reset;
  }
};

// The server keeps the connection of a GET open, then resets the next request's connection
// once it has read it: a client that reused the kept connection and sent the request again on
// a new one would carry it out twice.
TEST_F(NoResendTest, AChangingRequestResetAfterItWasReadArrivesOnceAndFails) {
  struct Case {
    std::string method;
    std::string path;
    std::string word;  // as the error text names the method
    std::function<Status(const Client&, const Context&)> call;
  } cases[] = {
      {"POST", "/v1/tunnel-configurations", "Post",
       [](const Client& c, const Context& ctx) -> Status {
         auto issued = c.IssueTunnelWithMetrics(ctx, "token-3f9a1c", "dev-1", "hk", "", 0, 0, 0, 0);
         if (!issued) return issued.error();
         return std::nullopt;
       }},
      {"POST", "/v1/devices/dev-1/heartbeat", "Post",
       [](const Client& c, const Context& ctx) {
         return c.HeartbeatDevice(ctx, "token-3f9a1c", "dev-1");
       }},
      {"DELETE", "/v1/tunnel-configurations/dev-1", "Delete",
       [](const Client& c, const Context& ctx) {
         return c.RevokeTunnel(ctx, "token-3f9a1c", "dev-1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_TRUE(client().Plans(ctx()).has_value());
    fake().Queue(c.method, c.path, ResetAfterReading());
    fake().ClearRequests();
    const Status failed = c.call(client(), ctx());
    ASSERT_TRUE(failed.has_value()) << "the reset went unnoticed";
    EXPECT_THAT(failed->Text(),
                StartsWith("连接控制面: " + c.word + " \"" + fake().URL() + c.path + "\": "));
    EXPECT_EQ(fake().RequestsTo(c.method, c.path).size(), 1u);
  }
}

TEST_F(NoResendTest, ReadsStillShareOneConnectionAroundAChangingRequest) {
  ASSERT_TRUE(client().Plans(ctx()).has_value());
  ASSERT_FALSE(client().HeartbeatDevice(ctx(), "token-3f9a1c", "dev-1").has_value());
  ASSERT_TRUE(client().Plans(ctx()).has_value());
  ASSERT_TRUE(client().Plans(ctx()).has_value());
  // One connection for the reads, one of its own for the heartbeat.
  EXPECT_EQ(fake().Server().ConnectionCount(), 2);
}

}  // namespace
}  // namespace quelmaris::controlplane

// A control plane that takes a request and never answers: the command ends within its own limit
// with one line, and the disconnect that follows leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/connect_fixture.h"

namespace quelmaris::e2e {
namespace {

TEST_F(ConnectTest, AnIssueThatNeverAnswersEndsTheCommandAndLeavesNothing) {
  testsupport::ServerReply hung = testsupport::ServerReply::Json(200, "{}");
  hung.delay = std::chrono::minutes(2);
  fake_.Set("POST", "/v1/tunnel-configurations", hung);
  const auto started = std::chrono::steady_clock::now();
  auto r = Run({"connect", "--region", "hk", "--allow-default-route"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // The request's own limit ends it, well inside the command's.
  const std::string expected = "错误： 连接控制面: Post \"" + fake_.URL() +
                               "/v1/tunnel-configurations\": Timeout was reached: Operation timed "
                               "out after ";
  EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  EXPECT_TRUE(r.err.ends_with(" milliseconds with 0 bytes received\n")) << r.err;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(fake_.RequestsTo("POST", "/v1/tunnel-configurations").size(), 1u);

  fake_.Reset("POST", "/v1/tunnel-configurations");
  auto cleanup = Run({"disconnect"});
  EXPECT_EQ(cleanup.exitStatus, 0) << cleanup.err;
  EXPECT_EQ(world_.ServiceState(), "");
  EXPECT_TRUE(world_.Routes().empty());
  EXPECT_TRUE(Helpers().empty());
  EXPECT_TRUE(std::filesystem::is_empty(RuntimeDir()) || !std::filesystem::exists(RuntimeDir()));
  EXPECT_FALSE(Connection().has_value());
}

}  // namespace
}  // namespace quelmaris::e2e

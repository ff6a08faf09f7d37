// The whole 10 s that a command waits for another that changes the machine, once.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/connect_fixture.h"
#include "sys/machine_lock.h"

namespace quelmaris::e2e {
namespace {

TEST_F(ConnectTest, ACommandGivesUpAfterTenSecondsWhileAnotherHoldsTheLock) {
  // This process stands in for a connect that is still running.
  auto held = sys::MachineLock::Acquire(RuntimeDir(), "QuelmarisVPN-machine-commands",
                                        std::chrono::milliseconds(0), Context::Background());
  ASSERT_TRUE(held) << held.error().Text();
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"renew"});
  const auto waited = std::chrono::steady_clock::now() - start;
  ExpectFatalLine(r,
                  "另一个 connect、connect-test、renew、disconnect 或 server-test "
                  "命令正在运行，已等待 10 秒；请等它结束后再试");
  EXPECT_EQ(r.out, "");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(world_.CallsOf("wireguard.exe").empty());
}

}  // namespace
}  // namespace quelmaris::e2e

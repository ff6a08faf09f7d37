#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;
using testsupport::FakeWorld;

// The whole 20 s wait of Install, once: the service runs, but wg.exe never sees the tunnel.
TEST(InstallWait, GivesUpAfterTwentySecondsAndRemovesTheTunnel) {
  FakeWorld world;
  world.InstallWireGuard();
  world.InstallSystemTools();
  auto env = world.ApplyToProcess();
  world.Answer("wg.exe", {"show", "QuelmarisVPN"}, {FakeResponse::Failure(1)});
  testsupport::TempDir scratch;
  const std::string dir = scratch.Join("runtime");

  const auto start = std::chrono::steady_clock::now();
  auto err = Locate()->Install("[Interface]\n", dir);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "WireGuard Tunnel Service 没有在规定时间内读取配置");
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 40s);
  EXPECT_FALSE(std::filesystem::exists(dir + "/QuelmarisVPN.conf"));
  EXPECT_EQ(world.ServiceState(), "");

  auto calls = world.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().tool, "wireguard.exe");
  EXPECT_THAT(calls.back().args, ::testing::ElementsAre("/uninstalltunnelservice", "QuelmarisVPN"));
  // Polled on the schedule of a poll that starts two programs (at 0, 50, 150, 350 ms, then every
  // 200 ms): many checks, each a service query followed by a show, never more than 102.
  const auto shows = world.CallsOf("wg.exe").size();
  EXPECT_GE(shows, 20u);
  EXPECT_LE(shows, 102u);
  EXPECT_EQ(world.CallsOf("sc.exe").size(), shows);
}

}  // namespace
}  // namespace quelmaris::wireguard

// The fake programs that later end-to-end tests script: the parts not already covered by the
// Tools tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "sys/process.h"
#include "sys/system_tools.h"

namespace quelmaris::wireguard {
namespace {

using sys::Capture;
using sys::RunOptions;
using testsupport::FakeResponse;
using testsupport::FakeWorld;

sys::RunResult powershell(const std::string& script) {
  return sys::RunSystemTool("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script},
                            RunOptions().Collect(Capture::Combined));
}

std::string ensureScript(const std::string& ip) {
  return "$existing=Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + ip +
         "/32' -ErrorAction SilentlyContinue; if($existing){Write-Output 'existing';exit 0}; "
         "New-NetRoute -AddressFamily IPv4 -DestinationPrefix '" +
         ip + "/32' | Out-Null; Write-Output 'created'";
}

std::string removeScript(const std::string& ip) {
  return "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + ip +
         "/32' -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction "
         "SilentlyContinue";
}

class FakeWorldTest : public ::testing::Test {
 protected:
  FakeWorldTest() { world_.InstallSystemTools(); }
  FakeWorld world_;
  testsupport::ScopedEnvironment env_ = world_.ApplyToProcess();
};

TEST_F(FakeWorldTest, BypassRouteScriptsKeepARouteTable) {
  auto first = powershell(ensureScript("198.51.100.20"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.output.view(), "created\r\n");
  auto second = powershell(ensureScript("198.51.100.20"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.output.view(), "existing\r\n");
  EXPECT_THAT(world_.Routes(), ::testing::ElementsAre("198.51.100.20/32"));

  ASSERT_TRUE(powershell(removeScript("198.51.100.20")).ok());
  EXPECT_TRUE(world_.Routes().empty());

  world_.Scenario()["physicalDefaultRoute"] = false;
  world_.WriteScenario();
  auto refused = powershell(ensureScript("203.0.113.5"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->Text(), "exit status 1");
  EXPECT_EQ(refused.output.view(), "no physical default route\r\n");
}

TEST_F(FakeWorldTest, SnapshotScriptPrintsTheScriptedDocument) {
  const std::string script =
      "$routes=@(...); $dns=@(Get-DnsClientServerAddress -ErrorAction SilentlyContinue); "
      "[pscustomobject]@{routes=$routes;dns=$dns}|ConvertTo-Json -Depth 5 -Compress";
  auto empty = powershell(script);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.output.view(), "{\"dns\":[],\"routes\":[]}\r\n");

  world_.Scenario()["networkSnapshot"] = "WARNING: extra line\r\n{}";
  world_.WriteScenario();
  auto raw = powershell(script);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.output.view(), "WARNING: extra line\r\n{}");
}

TEST_F(FakeWorldTest, RulesMatchInOrderAndSequencesRepeatTheirLastAnswer) {
  world_.AnswerContaining("powershell.exe", "Special",
                          {FakeResponse::Output("one\n"), FakeResponse::Failure(4, "two\n")});
  world_.AnswerPrefix("powershell.exe", {"-NoProfile"}, {FakeResponse::Output("any\n")});
  std::vector<std::string> seen;
  for (const char* script : {"Special A", "Special B", "Special C", "other"}) {
    auto r = powershell(script);
    seen.push_back(std::string(r.output.view()) + (r.ok() ? "" : r.error->Text()));
  }
  EXPECT_THAT(seen,
              ::testing::ElementsAre("one\n", "two\nexit status 4", "two\nexit status 4", "any\n"));
  auto calls = world_.CallsOf("powershell.exe");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[3].args,
              ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-Command", "other"));
  EXPECT_EQ(world_.State()["ruleCalls"]["0"], 3);
}

TEST_F(FakeWorldTest, ScQueryReportsServicesFromTheState) {
  world_.SetServiceState("STOPPED", "BFE");
  auto stopped =
      sys::RunSystemTool("sc.exe", {"query", "BFE"}, RunOptions().Collect(Capture::Combined));
  ASSERT_TRUE(stopped.ok());
  EXPECT_THAT(std::string(stopped.output.view()), ::testing::HasSubstr("STOPPED"));
  auto missing = sys::RunSystemTool("sc.exe", {"query", "NoSuchService"},
                                    RunOptions().Collect(Capture::Combined));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.output.view()), ::testing::HasSubstr("1060"));
}

}  // namespace
}  // namespace quelmaris::wireguard

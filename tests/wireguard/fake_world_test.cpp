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

// Starts PowerShell the way the program does: no profile, non-interactive, the whole script as the
// single argument after -Command, with stdout and stderr merged into one output. The last
// PowerShell test shows that the fake refuses a start that lacks the -NoProfile -NonInteractive
// prefix.
sys::RunResult powershell(const std::string& script) {
  return sys::RunSystemTool("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script},
                            RunOptions().Collect(Capture::Combined));
}

// What every script the program hands PowerShell begins with.
const std::string kImports =
    "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\NetTCPIP.psd1'),($PSHOME+'\\Modules\\"
    "Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1') -ErrorAction Stop; ";

std::string ensureScript(const std::string& ip) {
  return kImports + "$existing=NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '" +
         ip +
         "/32' -ErrorAction SilentlyContinue; if($existing){Microsoft.PowerShell.Utility\\"
         "Write-Output 'existing';exit 0}; NetTCPIP\\New-NetRoute -AddressFamily IPv4 "
         "-DestinationPrefix '" +
         ip + "/32' | Out-Null; Microsoft.PowerShell.Utility\\Write-Output 'created'";
}

// Builds the script that deletes the /32 route for ip. Errors are silenced, so the script succeeds
// when no such route exists.
std::string removeScript(const std::string& ip) {
  return kImports + "NetTCPIP\\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '" + ip +
         "/32' -ErrorAction SilentlyContinue | NetTCPIP\\Remove-NetRoute -Confirm:$false "
         "-ErrorAction SilentlyContinue";
}

// A script that only prints `text`.
std::string printScript(const std::string& text) {
  // The text lands between single quotes as given. The rule test below depends on the whole script
  // containing it.
  return kImports + "Microsoft.PowerShell.Utility\\Write-Output '" + text + "'";
}

// Each test gets a fresh fake world. env_ is initialised as a member before the constructor body
// runs, so the world is applied to this process before InstallSystemTools. It stays applied until
// the fixture is destroyed.
class FakeWorldTest : public ::testing::Test {
 protected:
  FakeWorldTest() { world_.InstallSystemTools(); }
  FakeWorld world_;
  testsupport::ScopedEnvironment env_ = world_.ApplyToProcess();
};

// The route table is kept across starts: the first ensure creates the route, the second sees it,
// and remove empties the table again.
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

  // A scenario edit made in memory reaches the fake tool only after WriteScenario. Without a
  // physical default route, the fake refuses to add a bypass route and exits with status 1.
  world_.Scenario()["physicalDefaultRoute"] = false;
  world_.WriteScenario();
  auto refused = powershell(ensureScript("203.0.113.5"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->Text(), "exit status 1");
  EXPECT_EQ(refused.output.view(), "no physical default route\r\n");
}

// Until networkSnapshot is scripted, the fake answers with empty routes and dns as compact JSON.
// Once it is set, the text is printed verbatim, including a leading warning line and with no CRLF
// added.
TEST_F(FakeWorldTest, SnapshotScriptPrintsTheScriptedDocument) {
  const std::string script =
      "Import-Module -Name ($PSHOME+'\\Modules\\DnsClient\\DnsClient.psd1'),($PSHOME+'\\"
      "Modules\\Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1') -ErrorAction "
      "Stop; $routes=@(...); $dns=@(DnsClient\\Get-DnsClientServerAddress -ErrorAction "
      "SilentlyContinue); [pscustomobject]@{routes=$routes;dns=$dns}|"
      "Microsoft.PowerShell.Utility\\ConvertTo-Json -Depth 5 -Compress";
  auto empty = powershell(script);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.output.view(), "{\"dns\":[],\"routes\":[]}\r\n");

  world_.Scenario()["networkSnapshot"] = "WARNING: extra line\r\n{}";
  world_.WriteScenario();
  auto raw = powershell(script);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.output.view(), "WARNING: extra line\r\n{}");
}

// Rules are tried in the order they were added, so "Special" wins over the prefix rule for the
// first three scripts. Its answers step through the sequence and then repeat the last one (exit
// 4). ruleCalls["0"] counts the three matches of the first rule.
TEST_F(FakeWorldTest, RulesMatchInOrderAndSequencesRepeatTheirLastAnswer) {
  world_.AnswerContaining("powershell.exe", "Special",
                          {FakeResponse::Output("one\n"), FakeResponse::Failure(4, "two\n")});
  world_.AnswerPrefix("powershell.exe", {"-NoProfile"}, {FakeResponse::Output("any\n")});
  std::vector<std::string> seen;
  for (const char* text : {"Special A", "Special B", "Special C", "other"}) {
    auto r = powershell(printScript(text));
    seen.push_back(std::string(r.output.view()) + (r.ok() ? "" : r.error->Text()));
  }
  EXPECT_THAT(seen,
              ::testing::ElementsAre("one\n", "two\nexit status 4", "two\nexit status 4", "any\n"));
  // Every start is logged with its full argument list, the script last.
  auto calls = world_.CallsOf("powershell.exe");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[3].args, ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                                                    printScript("other")));
  EXPECT_EQ(world_.State()["ruleCalls"]["0"], 3);
}

// A start the program never makes fails whatever the scenario scripts for it, so that no test
// passes on one.
TEST_F(FakeWorldTest, PowerShellScriptsThatCouldLoadTheUsersModulesFailLoudly) {
  // This prefix rule would match every script below, yet each one still fails with status 94.
  // Disallowed starts are therefore refused before any rule is consulted.
  world_.AnswerPrefix("powershell.exe", {"-NoProfile"}, {FakeResponse::Output("scripted\n")});
  const std::string dnsOnly =
      "Import-Module -Name ($PSHOME+'\\Modules\\DnsClient\\DnsClient.psd1') -ErrorAction Stop; ";
  const std::vector<std::string> scripts = {
      // A cmdlet by its bare name, resolved through PSModulePath.
      "Get-NetRoute -AddressFamily IPv4",
      kImports + "NetTCPIP\\Get-NetRoute -AddressFamily IPv4 | Remove-NetRoute -Confirm:$false",
      // No import, an import by name, or one from another folder.
      "NetTCPIP\\Get-NetRoute -AddressFamily IPv4",
      "Import-Module -Name NetTCPIP -ErrorAction Stop; NetTCPIP\\Get-NetRoute",
      "Import-Module -Name ('C:\\Users\\u\\Documents\\WindowsPowerShell\\Modules\\NetTCPIP\\"
      "NetTCPIP.psd1') -ErrorAction Stop; NetTCPIP\\Get-NetRoute",
      "Import-Module -Name ($PSHOME+'\\Modules\\NetTCPIP\\Other.psd1') -ErrorAction Stop; "
      "NetTCPIP\\Get-NetRoute",
      // A module used by name but not imported.
      dnsOnly + "NetTCPIP\\Get-NetRoute -AddressFamily IPv4",
  };
  // Each script either reaches a cmdlet through PSModulePath or uses a module it did not import
  // from $PSHOME's own Modules folder.
  for (const auto& script : scripts) {
    auto r = powershell(script);
    ASSERT_FALSE(r.ok()) << script;
    EXPECT_EQ(r.error->Text(), "exit status 94") << script;
    EXPECT_THAT(std::string(r.output.view()),
                ::testing::StartsWith("fake tool: unexpected start of powershell.exe: "))
        << script;
  }
  // Without -NoProfile -NonInteractive.
  auto bare = sys::RunSystemTool("powershell.exe", {"-Command", printScript("x")},
                                 RunOptions().Collect(Capture::Combined));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error->Text(), "exit status 94");
  // Each start is still logged, with the script as received.
  EXPECT_EQ(world_.CallsOf("powershell.exe").size(), scripts.size() + 1);
  EXPECT_EQ(world_.CallsOf("powershell.exe")[0].args.back(), scripts[0]);

  // A well-formed start still receives the rule's answer, so the refusals left the rule in place.
  auto fine = powershell(printScript("x"));
  ASSERT_TRUE(fine.ok()) << fine.output.view();
  EXPECT_EQ(fine.output.view(), "scripted\n");
}

// The fake checks the environment each tool was started with. An inherited environment (here
// carrying a planted PSModulePath) or a PATH with a relative entry ("bin") gives status 94.
// RunSystemTool's environment drops PSModulePath and TEMP and keeps QUELMARIS_FAKE_WORLD.
TEST_F(FakeWorldTest, ToolsStartedWithTheCallersEnvironmentFailLoudly) {
  // BFE is set to RUNNING so that the one acceptable start, RunSystemTool's, has a running service
  // to report.
  world_.SetServiceState("RUNNING", "BFE");
  testsupport::ScopedEnvironment planted;
  planted.Set("PSModulePath", world_.Root() + "/planted/Modules");
  planted.Set("TEMP", world_.Root() + "/planted/temp");

  // This process's own environment, PSModulePath and all.
  auto inherited = sys::RunProgram(world_.BinDir() + "/sc.exe", {"query", "BFE"},
                                   RunOptions().Collect(Capture::Combined));
  ASSERT_FALSE(inherited.ok());
  EXPECT_EQ(inherited.error->Text(), "exit status 94");
  EXPECT_THAT(std::string(inherited.output.view()),
              ::testing::StartsWith("fake tool: unexpected start of sc.exe: "));
  // A PATH with a folder relative to wherever the tool runs.
  auto path = sys::RunProgram(world_.BinDir() + "/sc.exe", {"query", "BFE"},
                              RunOptions()
                                  .Collect(Capture::Combined)
                                  .Environment({"PATH=" + world_.BinDir() + ":bin",
                                                "QUELMARIS_FAKE_WORLD=" + world_.WorldDir()}));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error->Text(), "exit status 94");

  auto built =
      sys::RunSystemTool("sc.exe", {"query", "BFE"}, RunOptions().Collect(Capture::Combined));
  ASSERT_TRUE(built.ok()) << built.output.view();
  // Refused starts are logged too. calls[0] proves that the planted PSModulePath arrived by
  // inheritance.
  auto calls = world_.CallsOf("sc.exe");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].env.at("PSModulePath"), world_.Root() + "/planted/Modules");
  EXPECT_EQ(calls[2].env.count("PSModulePath"), 0u);
  EXPECT_EQ(calls[2].env.count("TEMP"), 0u);
  EXPECT_EQ(calls[2].env.at("QUELMARIS_FAKE_WORLD"), world_.WorldDir());
}

// sc.exe query reports the service state held by the world. An unknown service fails, and the
// output contains 1060.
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

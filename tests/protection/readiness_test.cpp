/*
 * Tests Probe, which folds an administrator flag, a query of the BFE service and an engine open
 * into a Readiness report; ProbeOn feeds it ProbeSystem callbacks that answer from a scripted
 * Machine. The tests then fix that report's JSON form and check serviceRunning against fake sc.exe
 * tools set up by FakeWorld. Warnings follow the order of the checks (service, administrator,
 * engine), and the tests expect CanStartPrototype only when all three pass.
 */
#include "protection/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_tools.h"

namespace quelmaris::protection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One scripted machine: whether BFE reports running and what opening the engine returns, where
// nullopt means it opened.
struct Machine {
  bool bfeRunning;
  Status engine;
};

// The callbacks capture machine by reference, so it must outlive the call; when asked is non-null,
// each queried service name is appended to it.
Readiness ProbeOn(bool administrator, const Machine& machine, std::vector<std::string>* asked) {
  return Probe(administrator, ProbeSystem{
                                  [&machine, asked](std::string_view service) {
                                    if (asked != nullptr) asked->emplace_back(service);
                                    return machine.bfeRunning;
                                  },
                                  [&machine] { return machine.engine; },
                              });
}

TEST(ProbeTest, ReadyMachineHasNoWarnings) {
  std::vector<std::string> asked;
  Readiness r = ProbeOn(true, Machine{true, std::nullopt}, &asked);
  // Probe queries only the BFE service, and only once.
  EXPECT_THAT(asked, ElementsAre("BFE"));
  EXPECT_TRUE(r.BaseFilteringEngineRunning);
  EXPECT_TRUE(r.EngineAccessible);
  EXPECT_TRUE(r.Administrator);
  EXPECT_TRUE(r.CanStartPrototype);
  EXPECT_THAT(r.Warnings, IsEmpty());
}

TEST(ProbeTest, WarningsFollowTheChecksInOrder) {
  struct Case {
    bool administrator;
    bool bfe;
    Status engine;
    std::vector<std::string> warnings;
    bool engineAccessible;
  };
  const std::string bfe = "Windows Base Filtering Engine 服务未运行。";
  const std::string admin = "当前进程没有管理员权限，只能查看预检结果。";
  // The engine warning is a fixed prefix followed by the engine's error text as given.
  const std::vector<Case> cases = {
      {false, true, std::nullopt, {admin}, true},
      {true, false, std::nullopt, {bfe}, true},
      {true,
       true,
       Error("FwpmEngineOpen0 返回 0x00000005"),
       {"无法打开 WFP 过滤引擎：FwpmEngineOpen0 返回 0x00000005"},
       false},
      {false,
       false,
       Error("WFP 返回了空引擎句柄"),
       {bfe, admin, "无法打开 WFP 过滤引擎：WFP 返回了空引擎句柄"},
       false},
  };
  // Each case fails at least one check, so CanStartPrototype stays false; the last case shows the
  // order when all three fail.
  for (const auto& c : cases) {
    Readiness r = ProbeOn(c.administrator, Machine{c.bfe, c.engine}, nullptr);
    EXPECT_EQ(r.Warnings, c.warnings);
    EXPECT_EQ(r.Administrator, c.administrator);
    EXPECT_EQ(r.BaseFilteringEngineRunning, c.bfe);
    EXPECT_EQ(r.EngineAccessible, c.engineAccessible);
    EXPECT_FALSE(r.CanStartPrototype);
  }
}

// The engine is opened even without elevation or a running BFE, so the report still tells whether
// the engine is reachable.
TEST(ProbeTest, EngineIsProbedEvenWithoutElevationOrFilteringEngine) {
  int engineCalls = 0;
  Readiness r = Probe(false, ProbeSystem{[](std::string_view) { return false; },
                                         [&engineCalls]() -> Status {
                                           ++engineCalls;
                                           return std::nullopt;
                                         }});
  EXPECT_EQ(engineCalls, 1);
  EXPECT_TRUE(r.EngineAccessible);
  EXPECT_FALSE(r.CanStartPrototype);
}

TEST(ReadinessJsonTest, FixedMembersAndOrder) {
  Readiness r = ProbeOn(false, Machine{false, Error("x")}, nullptr);
  auto text = EncodeJson(ToJson(r), JsonStyle::Compact);
  ASSERT_TRUE(text.has_value());
  // The compact encoding keeps members in exactly this order; with every check failing, supported
  // stays true and persistentFiltersInstalled false.
  EXPECT_EQ(*text,
            R"({"supported":true,"baseFilteringEngineRunning":false,"engineAccessible":false,)"
            R"("administrator":false,"recommendedMode":"dynamic-service-session",)"
            R"("persistentFiltersInstalled":false,"canStartPrototype":false,)"
            R"("requiredAllowRules":["允许本机回环流量",)"
            R"("允许 DHCPv4、DHCPv6、IPv6 邻居发现和必要的本地网络初始化流量",)"
            R"("允许 Quelmaris 控制面 HTTPS","允许当前 VPN 网关 UDP 端点",)"
            R"("允许 QuelmarisVPN 隧道接口上的 IPv4 和 IPv6 流量"],)"
            R"("requiredBlockLayers":["FWPM_LAYER_ALE_AUTH_CONNECT_V4",)"
            R"("FWPM_LAYER_ALE_AUTH_CONNECT_V6"],)"
            R"("safetyRequirements":["规则必须由独立 Windows 服务管理，不能依赖 GUI 进程",)"
            R"("第一阶段使用动态 WFP 会话，服务退出后自动清理规则",)"
            R"("安装、升级和卸载必须包含独立紧急恢复路径",)"
            R"("启用前必须确认控制面和 VPN 网关放行规则已经提交",)"
            R"("不得在没有真实网络切换测试和代码签名时启用持久化过滤器"],)"
            R"("warnings":["Windows Base Filtering Engine 服务未运行。",)"
            R"("当前进程没有管理员权限，只能查看预检结果。","无法打开 WFP 过滤引擎：x"]})");

  // For a ready machine only what changes is checked: canStartPrototype turns true and warnings
  // ends the object as an empty array.
  Readiness ready = ProbeOn(true, Machine{true, std::nullopt}, nullptr);
  auto readyText = EncodeJson(ToJson(ready), JsonStyle::Compact);
  ASSERT_TRUE(readyText.has_value());
  EXPECT_NE(readyText->find(R"("canStartPrototype":true,)"), std::string::npos);
  EXPECT_TRUE(readyText->ends_with(R"("warnings":[]})"));
}

class ServiceRunningTest : public ::testing::Test {
 protected:
  // Provides the fake system tools, sc.exe among them, before each test.
  void SetUp() override { world_.InstallSystemTools(); }
  testsupport::FakeWorld world_;
};

TEST_F(ServiceRunningTest, AsksScExeAndLooksForRunning) {
  // Held for the whole test, since serviceRunning below starts the fake sc.exe.
  auto env = world_.ApplyToProcess();
  // Sets the state the fake sc.exe reports for BFE; serviceRunning looks for RUNNING in what it
  // prints.
  world_.SetServiceState("RUNNING", "BFE");
  EXPECT_TRUE(serviceRunning("BFE"));
  world_.SetServiceState("STOPPED", "BFE");
  EXPECT_FALSE(serviceRunning("BFE"));
  // Unknown service: sc.exe fails with 1060.
  EXPECT_FALSE(serviceRunning("NoSuchService"));
  // Three recorded calls show each serviceRunning call starts sc.exe once, with the arguments
  // query and the service name.
  const auto calls = world_.CallsOf("sc.exe");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].args, ElementsAre("query", "BFE"));
  EXPECT_THAT(calls[2].args, ElementsAre("query", "NoSuchService"));
}

TEST_F(ServiceRunningTest, FailedRunIsNotRunningEvenWhenItPrintsRunning) {
  auto env = world_.ApplyToProcess();
  // The output says RUNNING, but the run fails, and a failed run outweighs the printed text.
  world_.Answer("sc.exe", {"query", "BFE"}, {testsupport::FakeResponse::Output("RUNNING", 5)});
  EXPECT_FALSE(serviceRunning("BFE"));
}

TEST(ServiceRunningWithoutScTest, MissingToolIsNotRunning) {
  testsupport::FakeWorld world;  // no system tools on PATH
  auto env = world.ApplyToProcess();
  testsupport::ScopedEnvironment path;
  // PATH holds only the world's bin directory, where no sc.exe was installed, so starting the tool
  // fails and serviceRunning must answer false.
  path.Set("PATH", world.BinDir());
  EXPECT_FALSE(serviceRunning("BFE"));
}

}  // namespace
}  // namespace quelmaris::protection

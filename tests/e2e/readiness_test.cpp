// protection-readiness as a process: BFE state from the fake sc.exe; the engine is the
// platform stand-in, which is never accessible here.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/read_only_fixture.h"

namespace quelmaris::e2e {
namespace {

// The read-only fixture unchanged; the type only gives these tests their own name.
class ReadinessCommand : public ReadOnlyCommandTest {};

// Builds the exact stdout expected: `bfe` and the process's admin state set two booleans and two
// leading warnings, and the caller's warnings follow.
std::string Expected(bool bfe, const std::vector<std::string>& warnings) {
  // The program runs as a child of this process, under the same effective user, so root here means
  // it reports administrator true.
  const bool admin = ::geteuid() == 0;
  std::string out = "{\n  \"supported\": true,\n  \"baseFilteringEngineRunning\": " +
                    std::string(bfe ? "true" : "false") +
                    ",\n  \"engineAccessible\": false,\n  \"administrator\": " +
                    std::string(admin ? "true" : "false") +
                    ",\n"
                    "  \"recommendedMode\": \"dynamic-service-session\",\n"
                    "  \"persistentFiltersInstalled\": false,\n"
                    "  \"canStartPrototype\": false,\n"
                    "  \"requiredAllowRules\": [\n"
                    "    \"允许本机回环流量\",\n"
                    "    \"允许 DHCPv4、DHCPv6、IPv6 邻居发现和必要的本地网络初始化流量\",\n"
                    "    \"允许 Quelmaris 控制面 HTTPS\",\n"
                    "    \"允许当前 VPN 网关 UDP 端点\",\n"
                    "    \"允许 QuelmarisVPN 隧道接口上的 IPv4 和 IPv6 流量\"\n"
                    "  ],\n"
                    "  \"requiredBlockLayers\": [\n"
                    "    \"FWPM_LAYER_ALE_AUTH_CONNECT_V4\",\n"
                    "    \"FWPM_LAYER_ALE_AUTH_CONNECT_V6\"\n"
                    "  ],\n"
                    "  \"safetyRequirements\": [\n"
                    "    \"规则必须由独立 Windows 服务管理，不能依赖 GUI 进程\",\n"
                    "    \"第一阶段使用动态 WFP 会话，服务退出后自动清理规则\",\n"
                    "    \"安装、升级和卸载必须包含独立紧急恢复路径\",\n"
                    "    \"启用前必须确认控制面和 VPN 网关放行规则已经提交\",\n"
                    "    \"不得在没有真实网络切换测试和代码签名时启用持久化过滤器\"\n"
                    "  ],\n"
                    "  \"warnings\": [\n";
  // Warning order: Base Filtering Engine first, then administrator, then the caller's.
  std::vector<std::string> all;
  if (!bfe) all.push_back("Windows Base Filtering Engine 服务未运行。");
  if (!admin) all.push_back("当前进程没有管理员权限，只能查看预检结果。");
  all.insert(all.end(), warnings.begin(), warnings.end());
  // Example: bfe false, not root, one extra warning gives three entries; the first two end with
  // ",\n" and the last with "\n", so no comma trails.
  for (std::size_t i = 0; i < all.size(); ++i) {
    out += "    \"" + all[i] + "\"" + (i + 1 < all.size() ? ",\n" : "\n");
  }
  // Closes the warnings array and the object, with a final newline after the brace.
  return out + "  ]\n}\n";
}

// Expected in every case here, since this environment never grants access to the filtering engine.
const std::string kEngineWarning =
    "无法打开 WFP 过滤引擎：Windows Filtering Platform 仅在 Windows 上可用";

// Extra words and an unknown flag after the command are ignored: output and status are the same as
// without them.
TEST_F(ReadinessCommand, FilteringEngineRunning) {
  world_.SetServiceState("RUNNING", "BFE");
  auto r = Run({"protection-readiness", "extra", "--words"});
  EXPECT_EQ(r.out, Expected(true, {kEngineWarning}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  // Exactly one sc.exe call, asking about BFE and nothing else.
  const auto calls = world_.CallsOf("sc.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"query", "BFE"}));
  // No network call and no store.
  EXPECT_TRUE(fake_.Requests().empty());
  // The store folder is never created, not even empty.
  EXPECT_FALSE(std::filesystem::exists(StoreDir()));
}

TEST_F(ReadinessCommand, FilteringEngineStoppedOrUnknown) {
  world_.SetServiceState("STOPPED", "BFE");
  auto r = Run({"protection-readiness"});
  EXPECT_EQ(r.out, Expected(false, {kEngineWarning}));
  EXPECT_EQ(r.exitStatus, 0);

  // An empty service state is reported the same as STOPPED.
  world_.SetServiceState("", "BFE");
  r = Run({"protection-readiness"});
  EXPECT_EQ(r.out, Expected(false, {kEngineWarning}));
  EXPECT_EQ(r.exitStatus, 0);
}

// With PATH narrowed to the fixture's root folder, the result is that of a stopped BFE, and the
// command still exits 0.
TEST_F(ReadinessCommand, WithoutScExe) {
  auto env = Env();
  env.Set("PATH", root_.Path());
  auto r = Run({"protection-readiness"}, env);
  EXPECT_EQ(r.out, Expected(false, {kEngineWarning}));
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
}  // namespace quelmaris::e2e

/*
 * Builds the kill-switch readiness report: fixed lists of planned allow rules, blocked layers and
 * safety rules, plus three live checks of the machine. The checks go through ProbeSystem so they
 * can be replaced; the one-argument Probe plugs in the real service query and the engine
 * open-and-close. ToJson turns the report into a JSON object with one key per member.
 */
#include "protection/readiness.h"

#include "protection/engine.h"
#include "sys/system_tools.h"

namespace quelmaris::protection {

JsonValue ToJson(const Readiness& value) {
  JsonValue json = JsonValue::Object();
  json.Add("supported", value.Supported)
      .Add("baseFilteringEngineRunning", value.BaseFilteringEngineRunning)
      .Add("engineAccessible", value.EngineAccessible)
      .Add("administrator", value.Administrator)
      .Add("recommendedMode", value.RecommendedMode)
      .Add("persistentFiltersInstalled", value.PersistentFiltersInstalled)
      .Add("canStartPrototype", value.CanStartPrototype)
      .Add("requiredAllowRules", JsonValue::StringArray(value.RequiredAllowRules))
      .Add("requiredBlockLayers", JsonValue::StringArray(value.RequiredBlockLayers))
      .Add("safetyRequirements", JsonValue::StringArray(value.SafetyRequirements))
      .Add("warnings", JsonValue::StringArray(value.Warnings));
  return json;
}

// Supported is set true and PersistentFiltersInstalled false here whatever the machine reports, as
// nothing in Probe installs filters.
Readiness Probe(bool administrator, const ProbeSystem& system) {
  Readiness readiness;
  readiness.Supported = true;
  readiness.RecommendedMode = "dynamic-service-session";
  readiness.PersistentFiltersInstalled = false;
  readiness.Administrator = administrator;
  readiness.RequiredAllowRules = {
      "允许本机回环流量",
      "允许 DHCPv4、DHCPv6、IPv6 邻居发现和必要的本地网络初始化流量",
      "允许 Quelmaris 控制面 HTTPS",
      "允许当前 VPN 网关 UDP 端点",
      "允许 QuelmarisVPN 隧道接口上的 IPv4 和 IPv6 流量",
  };
  readiness.RequiredBlockLayers = {"FWPM_LAYER_ALE_AUTH_CONNECT_V4",
                                   "FWPM_LAYER_ALE_AUTH_CONNECT_V6"};
  readiness.SafetyRequirements = {
      "规则必须由独立 Windows 服务管理，不能依赖 GUI 进程",
      "第一阶段使用动态 WFP 会话，服务退出后自动清理规则",
      "安装、升级和卸载必须包含独立紧急恢复路径",
      "启用前必须确认控制面和 VPN 网关放行规则已经提交",
      "不得在没有真实网络切换测试和代码签名时启用持久化过滤器",
  };

  // The Base Filtering Engine is queried by its service name, BFE.
  readiness.BaseFilteringEngineRunning = system.serviceRunning("BFE");
  if (!readiness.BaseFilteringEngineRunning) {
    readiness.Warnings.push_back("Windows Base Filtering Engine 服务未运行。");
  }
  if (!administrator) {
    readiness.Warnings.push_back("当前进程没有管理员权限，只能查看预检结果。");
  }
  // Probed whatever the two checks above found, so the report shows every missing piece.
  if (auto err = system.openAndCloseEngine()) {
    readiness.Warnings.push_back("无法打开 WFP 过滤引擎：" + err->Text());
  } else {
    readiness.EngineAccessible = true;
  }
  // All three must hold. Example: an administrator with BFE running but the engine refusing to
  // open gets EngineAccessible false, one warning, and CanStartPrototype false.
  readiness.CanStartPrototype =
      administrator && readiness.BaseFilteringEngineRunning && readiness.EngineAccessible;
  return readiness;
}

Readiness Probe(bool administrator) {
  return Probe(administrator, ProbeSystem{
                                  [](std::string_view service) { return serviceRunning(service); },
                                  [] { return openAndCloseEngine(); },
                              });
}

// A failed run, or any output without "RUNNING" such as that of a stopped or unknown service,
// reads as not running.
bool serviceRunning(std::string_view name) {
  auto run = sys::RunSystemTool("sc.exe", {"query", std::string(name)},
                                sys::RunOptions().Collect(sys::Capture::Combined));
  return run.ok() && run.output.view().find("RUNNING") != std::string_view::npos;
}

}  // namespace quelmaris::protection

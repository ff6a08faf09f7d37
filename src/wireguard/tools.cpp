#include "wireguard/tools.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/system_tools.h"
#include "wireguard/config.h"
#include "wireguard/tool_output.h"
#include "wireguard/wipe_file.h"

namespace quelmaris::wireguard {
namespace {

using namespace std::chrono_literals;
using sys::Capture;
using sys::RunOptions;
using Clock = std::chrono::steady_clock;

constexpr auto kInstallWait = 20s;
constexpr auto kInstallPoll = 250ms;
constexpr auto kHandshakePoll = 2s;

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Failures are ignored: this runs on the way out, when nothing can be done about them.
void wipeAndRemove(const std::string& path, std::size_t size) {
  overwriteWithZeros(path, size);
  (void)sys::RemoveFile(path);
}

std::string tunnel() { return std::string(kTunnelName); }

sys::RunResult runWG(const Tools& tools, std::vector<std::string> args, RunOptions options) {
  return sys::RunProgram(tools.WGExe, args, options);
}

}  // namespace

Result<KeyPair> Tools::GenerateKeyPair() const {
  auto generated = runWG(*this, {"genkey"}, RunOptions().Collect(Capture::Output));
  if (!generated.ok()) return Fail(Error::Wrap("生成 WireGuard 私钥", std::move(*generated.error)));
  KeyPair pair;
  pair.PrivateKey = SecretBytes(TrimSpace(generated.output.view()));
  if (auto err = validateKey(pair.PrivateKey.view())) return Fail(std::move(*err));

  SecretBytes input(pair.PrivateKey.view());
  input.Append("\n");
  auto derived =
      runWG(*this, {"pubkey"}, RunOptions().Collect(Capture::Output).Input(input.view()));
  if (!derived.ok()) return Fail(Error::Wrap("生成 WireGuard 公钥", std::move(*derived.error)));
  pair.PublicKey = std::string(TrimSpace(derived.output.view()));
  if (auto err = validateKey(pair.PublicKey)) return Fail(std::move(*err));
  return pair;
}

Status Tools::Install(std::string_view configText, const std::string& runtimeDir) const {
  if (!IsAdministrator()) return Error("安装 VPN 隧道需要以管理员身份运行");
  if (auto err = sys::MakeDirectories(runtimeDir, 0700)) return err;

  const std::string path = sys::JoinPath(runtimeDir, kTunnelConfigFileName);
  // Armed before the write, so that a write that fails halfway leaves no key material behind.
  ScopeExit cleanup([&path, size = configText.size()] { wipeAndRemove(path, size); });
  if (auto err = sys::WriteFile(path, configText, 0600)) {
    return Error::Wrap("写入临时隧道配置", std::move(*err));
  }

  auto restrict = sys::RunSystemTool(
      "icacls.exe", {path, "/inheritance:r", "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)"},
      RunOptions().Collect(Capture::Combined));
  if (!restrict.ok()) {
    return Error::Wrap("限制临时隧道配置权限失败", std::move(*restrict.error),
                       TrimSpace(restrict.output.view()));
  }

  (void)Uninstall();

  auto install = sys::RunProgram(WireGuardExe, {"/installtunnelservice", path},
                                 RunOptions().Collect(Capture::Combined));
  if (!install.ok()) {
    return Error::Wrap("启动 WireGuard 隧道失败", std::move(*install.error),
                       TrimSpace(install.output.view()));
  }

  const auto deadline = Clock::now() + kInstallWait;
  while (Clock::now() < deadline) {
    if (Running() && runWG(*this, {"show", tunnel()}, RunOptions()).ok()) return std::nullopt;
    std::this_thread::sleep_for(kInstallPoll);
  }
  (void)Uninstall();
  return Error("WireGuard Tunnel Service 没有在规定时间内读取配置");
}

Status Tools::Uninstall() const {
  if (!IsAdministrator()) return Error("断开 VPN 隧道需要以管理员身份运行");
  auto run = sys::RunProgram(WireGuardExe, {"/uninstalltunnelservice", tunnel()},
                             RunOptions().Collect(Capture::Combined));
  if (run.ok()) return std::nullopt;
  const std::string lower = ToLowerASCII(run.output.view());
  // Nothing to remove: the tunnel or its service does not exist (1060 is Windows' code for it).
  if (lower.find("not exist") != std::string::npos || lower.find("1060") != std::string::npos) {
    return std::nullopt;
  }
  return Error::Wrap("停止 WireGuard 隧道失败", std::move(*run.error));
}

bool Tools::Running() const {
  auto run = sys::RunSystemTool("sc.exe", {"query", std::string(kTunnelServiceName)},
                                RunOptions().Collect(Capture::Combined));
  return run.ok() && run.output.view().find("RUNNING") != std::string_view::npos;
}

Status Tools::WaitForHandshake(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= deadline) return Error("等待 WireGuard 握手超时");
    auto show = runWG(*this, {"show", tunnel(), "latest-handshakes"},
                      RunOptions().Collect(Capture::Output));
    if (show.ok() && hasRecentHandshake(show.output.view(), Time::Now())) return std::nullopt;
    std::this_thread::sleep_for(kHandshakePoll);
  }
}

Result<Stats> Tools::Statistics() const {
  if (!Running()) return Fail("WireGuard 隧道未运行");
  auto transfer =
      runWG(*this, {"show", tunnel(), "transfer"}, RunOptions().Collect(Capture::Output));
  if (!transfer.ok()) return Fail(Error::Wrap("读取 WireGuard 流量", std::move(*transfer.error)));
  auto handshakes =
      runWG(*this, {"show", tunnel(), "latest-handshakes"}, RunOptions().Collect(Capture::Output));
  if (!handshakes.ok()) {
    return Fail(Error::Wrap("读取 WireGuard 握手状态", std::move(*handshakes.error)));
  }
  auto stats = parseTransfer(transfer.output.view());
  if (!stats) return stats;
  std::tie(stats->LatestHandshake, stats->HasLatestHandshake) =
      parseLatestHandshake(handshakes.output.view());
  return stats;
}

}  // namespace quelmaris::wireguard

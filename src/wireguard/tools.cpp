#include "wireguard/tools.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/poll_schedule.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "sys/files.h"
#include "sys/private_files.h"
#include "sys/process.h"
#include "sys/system_environment.h"
#include "sys/system_tools.h"
#include "wireguard/config.h"
#include "wireguard/tool_output.h"

namespace quelmaris::wireguard {
namespace {

using namespace std::chrono_literals;
using sys::Capture;
using sys::RunOptions;
using Clock = std::chrono::steady_clock;

constexpr auto kInstallWait = 20s;
// A poll of the install wait asks sc.exe and, once the service runs, wg.exe; one of the
// handshake wait asks wg.exe alone.
constexpr int kInstallPollPrograms = 2;
constexpr int kHandshakePollPrograms = 1;

std::string tunnel() { return std::string(kTunnelName); }

// WireGuard's programs run elevated like the system's tools, and likewise never with the
// user's environment.
sys::RunResult runWireGuardProgram(const std::string& program, const std::vector<std::string>& args,
                                   RunOptions options) {
  return sys::RunProgram(program, args, options.Environment(sys::SystemEnvironment()));
}

sys::RunResult runWG(const Tools& tools, std::vector<std::string> args, RunOptions options) {
  return runWireGuardProgram(tools.WGExe, args, std::move(options));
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
  return Install(Context::Background(), configText, runtimeDir);
}

Status Tools::Install(const Context& ctx, std::string_view configText,
                      const std::string& runtimeDir) const {
  if (!IsAdministrator()) return Error("安装 VPN 隧道需要以管理员身份运行");
  // The folder is entered once and kept: the key goes only where no unelevated program can
  // reach it, and the file is never swapped under the service that reads it.
  auto dir = sys::PrivateDirectory::Open(runtimeDir);
  if (!dir) return std::move(dir.error());
  dir->WipeLeftover(kTunnelConfigFileName);

  auto file = dir->CreateNew(kTunnelConfigFileName);
  if (!file) return Error::Wrap("写入临时隧道配置", std::move(file.error()));
  // Armed before the write, so that a write that fails halfway leaves no key material behind.
  ScopeExit cleanup([&file, size = configText.size()] { file->WipeAndRemove(size); });
  if (auto err = file->Write(configText)) return Error::Wrap("写入临时隧道配置", std::move(*err));

  const std::string path = dir->Join(kTunnelConfigFileName);
  auto restrict = sys::RunSystemTool(
      "icacls.exe", {path, "/inheritance:r", "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)"},
      RunOptions().Collect(Capture::Combined));
  if (!restrict.ok()) {
    return Error::Wrap("限制临时隧道配置权限失败", std::move(*restrict.error),
                       TrimSpace(restrict.output.view()));
  }
  if (auto err = ctx.Err()) return err;

  (void)Uninstall();

  // Not ended early when the caller gives up: the service is then removed afterwards.
  auto install = runWireGuardProgram(WireGuardExe, {"/installtunnelservice", path},
                                     RunOptions().Collect(Capture::Combined));
  if (!install.ok()) {
    return Error::Wrap("启动 WireGuard 隧道失败", std::move(*install.error),
                       TrimSpace(install.output.view()));
  }

  const auto serviceHasRead = [this] {
    return Running() && runWG(*this, {"show", tunnel()}, RunOptions()).ok();
  };
  const bool read = PollUntil(ContextTimer{ctx}, Clock::now() + kInstallWait,
                              PollSchedule(kInstallPollPrograms), serviceHasRead);
  if (read) return std::nullopt;
  // The key goes first: after a console close the system ends this process within seconds,
  // and the tunnel's removal is the slower step.
  cleanup.Dismiss();
  file->WipeAndRemove(configText.size());
  (void)Uninstall();
  if (auto err = ctx.Err()) return err;
  return Error("WireGuard Tunnel Service 没有在规定时间内读取配置");
}

Status Tools::Uninstall() const {
  if (!IsAdministrator()) return Error("断开 VPN 隧道需要以管理员身份运行");
  auto run = runWireGuardProgram(WireGuardExe, {"/uninstalltunnelservice", tunnel()},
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
  return WaitForHandshake(Context::Background(), limit);
}

Status Tools::WaitForHandshake(const Context& ctx, std::chrono::milliseconds limit) const {
  // A failed run counts as no handshake yet.
  const auto handshakeSeen = [this] {
    auto show = runWG(*this, {"show", tunnel(), "latest-handshakes"},
                      RunOptions().Collect(Capture::Output));
    return show.ok() && hasRecentHandshake(show.output.view(), Time::Now());
  };
  const bool seen = PollUntil(ContextTimer{ctx}, Clock::now() + limit,
                              PollSchedule(kHandshakePollPrograms), handshakeSeen);
  if (seen) return std::nullopt;
  if (auto err = ctx.Err()) return err;
  return Error("等待 WireGuard 握手超时");
}

Status RemoveStaleConfig(const std::string& runtimeDir) {
  if (!sys::FileExists(runtimeDir)) return std::nullopt;
  auto dir = sys::PrivateDirectory::Open(runtimeDir);
  if (!dir) return std::move(dir.error());
  dir->WipeLeftover(kTunnelConfigFileName);
  return std::nullopt;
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

#include "cli/relay_helper_run.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "base/secret.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/console.h"
#include "cli/relay_helper_args.h"
#include "cli/session.h"
#include "controlplane/records.h"
#include "sys/files.h"
#include "tcprelay/backoff.h"
#include "tcprelay/relay.h"
#include "wireguard/tunnel_service.h"

namespace quelmaris::cli {
namespace {

using namespace std::chrono_literals;

// Well within the 900 ms a stopper gives the helper before it cuts it off.
constexpr auto kStopFilePoll = 100ms;

// A context that ends with `parent` or as soon as the stop file exists, for the steps the relay
// does not watch itself: the name lookup, the route and the opening of an attempt, and the wait
// before the next one. Once the relay is connected its own watch takes over (Quit), so that an
// idle helper wakes no more often than the relay alone does.
class StopFileWatch {
 public:
  StopFileWatch(const Context& parent, const std::string& stopFile)
      : ctx_(parent.WithCancel()), quit_(Context::Background().WithCancel()) {
    if (TrimSpace(stopFile).empty()) return;
    thread_ = std::thread([ctx = ctx_, quit = quit_, path = stopFile] {
      while (!quit.Done() && !ctx.Done()) {
        if (sys::FileExists(path)) return ctx.Cancel();
        (void)quit.Sleep(kStopFilePoll);
      }
    });
  }
  ~StopFileWatch() {
    Quit();
    if (thread_.joinable()) thread_.join();
  }
  StopFileWatch(const StopFileWatch&) = delete;
  StopFileWatch& operator=(const StopFileWatch&) = delete;

  const Context& Ctx() const { return ctx_; }
  // Stops looking; the context then ends only with its parent.
  void Quit() const { quit_.Cancel(); }

 private:
  Context ctx_;
  Context quit_;
  std::thread thread_;
};

// One line of the helper's log (its standard output), with the time it happened.
void logLine(const std::string& text) {
  printLine(Time::Now().UTC().FormatRFC3339() + " " + text);
  std::fflush(stdout);
}

std::string seconds(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

void runTCPRelayHelper(const Context& ctx, const securestore::Store& store,
                       const std::vector<std::string>& args) {
  std::ostringstream messages;
  auto parsed = RelayHelperArgs::parse(args, messages);
  exitOnFlagError(parsed ? Status() : Status(parsed.error()), messages.view());
  tcprelay::Options options;
  options.URL = std::move(parsed->URL);
  options.ListenAddress = std::move(parsed->ListenAddress);
  options.ReadyFile = std::move(parsed->ReadyFile);
  options.StopFile = std::move(parsed->StopFile);

  tcprelay::KeptLocalSocket kept;
  tcprelay::ReconnectBackoff backoff;
  bool everConnected = false;
  for (;;) {
    // Read afresh for every attempt: a later login may have renewed the token.
    controlplane::Session session;
    const bool usable = readSession(store, session) == SessionState::Valid;
    options.Token = SecretBytes(session.AccessToken.view());
    session.AccessToken = SecretBytes();
    if (!usable && !everConnected) fatal(Error("TCP/TLS 备用通道登录会话无效"));

    tcprelay::RunEnding ending;
    Status result = Error("TCP/TLS 备用通道登录会话无效");
    bool stopped = false;
    {
      const StopFileWatch watch(ctx, options.StopFile);
      if (usable) {
        result = tcprelay::RunKept(watch.Ctx(), options, kept, ending, [&] {
          watch.Quit();
          if (everConnected) logLine("TCP/TLS 备用通道已重新连接");
          everConnected = true;
          backoff.Reset();
        });
      }
      stopped = ending.stopped || watch.Ctx().Done();
    }
    options.Token = SecretBytes();
    if (stopped) return;
    if (!everConnected) {
      if (result) fatal(*result);
      return;
    }

    const auto wait = backoff.Next();
    const std::string why = result ? result->Text() : "服务器关闭了连接";
    logLine((ending.connected ? "TCP/TLS 备用通道已中断：" : "TCP/TLS 备用通道重新连接失败：") +
            why + "；" + seconds(wait) + " 秒后重新连接");
    {
      const StopFileWatch watch(ctx, options.StopFile);
      if (!watch.Ctx().Sleep(wait)) return;
    }
    // The tunnel this relay carries is gone (disconnected, or replaced without this helper
    // being stopped): nobody is left to relay for.
    if (wireguard::TunnelServiceGone()) {
      logLine("WireGuard 隧道服务已不存在，TCP/TLS 备用通道不再重新连接");
      return;
    }
  }
}

}  // namespace quelmaris::cli

#include "cli/main.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "build_config.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/runtime_directory.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "sys/env.h"
#include "sys/install_folder.h"
#include "sys/machine_lock.h"

namespace quelmaris::cli {
namespace {

constexpr std::chrono::seconds kCommandTimeout{45};
// How long a command that changes the machine waits for one that runs already.
constexpr std::chrono::seconds kMachineLockWait{10};
constexpr const char* kMachineLockName = "QuelmarisVPN-machine-commands";

// Held by connect, connect-test, renew, disconnect and server-test for their whole run. Taken
// before the command's deadline starts, so the wait does not shorten its run. Ctrl+C during the
// wait ends the process as for any program that has not asked for interruptions yet: nothing
// has been changed that would need undoing. A lock that cannot be made at all (on POSIX its
// folder is refused, as when a link of someone else's lies above it) does not stop the command:
// disconnect must still be able to clean up; one "提示：" line says that it runs unguarded.
std::optional<sys::MachineLock> machineLockOrExit(const securestore::Store& store,
                                                  const Context& interruption) {
  auto lock = sys::MachineLock::Acquire(runtimeDirectory(store), kMachineLockName, kMachineLockWait,
                                        interruption);
  if (lock) return std::move(*lock);
  if (lock.error().Is(Condition::DeadlineExceeded)) {
    fatal(Error(
        "另一个 connect、connect-test、renew、disconnect 或 server-test 命令正在运行，已等待 10 "
        "秒；请等它结束后再试"));
  }
  if (lock.error().Is(Condition::Canceled)) fatal(lock.error());
  (void)sys::WriteStandard(
      sys::StandardStream::Error,
      "提示：无法获取本机命令锁，本次运行不与其他命令互斥： " + lock.error().Text() + "\n");
  return std::nullopt;
}

// Shown when the program is started without arguments (double-clicked), and keeps the
// console window open until Enter.
void helpScreen() {
  usage();
  (void)sys::WriteStandard(
      sys::StandardStream::Output,
      "\n"
      "这是命令行测试版，不是图形界面。\n"
      "请先安装官方 WireGuard，然后在管理员 PowerShell 中运行 doctor、login 和 connect 命令。\n"
      "\n"
      "按 Enter 键关闭窗口……");
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) {
    helpScreen();
    return 0;
  }

  auto store = securestore::Store::Default();
  if (!store) fatal(store.error());

  std::string baseURL(TrimSpace(sys::GetEnv("QUELMARIS_API_URL").value_or("")));
  if (baseURL.empty()) baseURL = QUELMARIS_DEFAULT_API_URL;
  auto client = controlplane::Client::New(baseURL);
  if (!client) fatal(client.error());

  const Command* command = findCommand(argv[1]);
  if (command == nullptr) {
    usage();
    std::fflush(stdout);
    return 2;
  }
  if (command->changesMachine) {
    if (auto refused = sys::CheckElevatedProgramLocation()) fatal(*refused);
  }

  const Context interruption = Context::Background().WithCancel();
  std::optional<sys::MachineLock> machineLock;
  if (command->holdsMachineLock) machineLock = machineLockOrExit(*store, interruption);
  const Context ctx = interruption.WithTimeout(kCommandTimeout);
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    command->run(CommandEnv{ctx, *client, *store, interruption}, args);
  } catch (const std::exception& e) {
    // A library exception that a command let through still ends in the one fatal line.
    fatal(Error(e.what()));
  }
  return 0;
}

}  // namespace quelmaris::cli

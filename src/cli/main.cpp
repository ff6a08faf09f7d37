/*
 * Runs one command per process. It opens the secure store, builds the control-plane client from
 * QUELMARIS_API_URL or the built-in default, looks up the command and runs it. Commands that
 * change the machine must first pass the elevated program location check, and commands that hold
 * the machine lock take it before the 45-second timeout starts. Starting with no arguments shows a
 * help screen instead.
 */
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
#include "cli/command_lock.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "sys/console_io.h"
#include "sys/env.h"
#include "sys/install_folder.h"

namespace quelmaris::cli {
namespace {

constexpr std::chrono::seconds kCommandTimeout{45};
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
  // Stops at a line feed or at end of input, so a closed or redirected input does not hang the
  // window.
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) {
    helpScreen();
    return 0;
  }

  // The store and client are set up before the command lookup, so their failure ends with status 1
  // even for an unknown name.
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

  // The lock waits only on interruption; the timeout context is derived afterwards, so waiting for
  // the lock does not use up the command's time. The optional keeps the lock until Main returns.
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

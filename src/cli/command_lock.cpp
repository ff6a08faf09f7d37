#include "cli/command_lock.h"

#include <chrono>
#include <string>
#include <utility>

#include "cli/console.h"
#include "cli/runtime_directory.h"
#include "securestore/store.h"
#include "sys/console_io.h"

namespace quelmaris::cli {
namespace {

// How long a command that changes the machine waits for one that runs already.
constexpr std::chrono::seconds kMachineLockWait{10};
constexpr const char* kMachineLockName = "QuelmarisVPN-machine-commands";

}  // namespace

// Taken before the command's deadline starts, so the wait does not shorten its run. Ctrl+C
// during the wait ends the process as for any program that has not asked for interruptions yet:
// nothing has been changed that would need undoing. A lock that cannot be made at all (on POSIX
// its folder is refused, as when a link of someone else's lies above it) does not stop the
// command.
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

std::optional<sys::MachineLock> machineLockIfFree(const securestore::Store& store) {
  auto lock = sys::MachineLock::Acquire(runtimeDirectory(store), kMachineLockName,
                                        std::chrono::milliseconds(0), Context::Background());
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace quelmaris::cli

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <system_error>

#include "sys/console.h"

namespace quelmaris::sys {

struct ConsoleMode::State {
  termios mode{};
};

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
constexpr std::size_t kSignalCount = std::size(kGuardedSignals);

// A signal handler can reach nothing but static storage. Only one hidden entry runs at a time
// (one thread of control), so one slot is enough; it is written before the handlers go in
// and read by them only while `armed` is set.
struct EchoGuard {
  termios saved{};
  struct sigaction previous[kSignalCount] {};
  bool replaced[kSignalCount]{};
};
EchoGuard guard;
volatile std::sig_atomic_t armed = 0;

Error systemError() { return Error::FromSystem(std::error_code(errno, std::generic_category())); }

// Only async-signal-safe calls: put the terminal back, then end the process the way the
// signal would have without us.
extern "C" void restoreConsoleAndReraise(int signal) {
  const int savedErrno = errno;
  if (armed) ::tcsetattr(STDIN_FILENO, TCSANOW, &guard.saved);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Blocked while this handler runs; delivered with the default action once it returns.
  ::raise(signal);
  errno = savedErrno;
}

void installSignalGuard(const termios& saved) {
  guard.saved = saved;
  armed = 1;
  struct sigaction action {};
  action.sa_handler = restoreConsoleAndReraise;
  sigemptyset(&action.sa_mask);
  for (int signal : kGuardedSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    guard.replaced[i] = false;
    struct sigaction current {};
    if (::sigaction(kGuardedSignals[i], nullptr, &current) != 0) continue;
    // A signal the process was told to ignore must not start ending it.
    if (current.sa_handler == SIG_IGN) continue;
    if (::sigaction(kGuardedSignals[i], &action, &guard.previous[i]) == 0) guard.replaced[i] = true;
  }
}

void removeSignalGuard() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (guard.replaced[i]) ::sigaction(kGuardedSignals[i], &guard.previous[i], nullptr);
    guard.replaced[i] = false;
  }
  armed = 0;
}

}  // namespace

bool StdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

Result<ConsoleMode> GetStdinConsoleMode() {
  auto state = std::make_shared<ConsoleMode::State>();
  if (::tcgetattr(STDIN_FILENO, &state->mode) != 0) return Fail(systemError());
  return ConsoleMode(std::move(state));
}

Status DisableStdinEcho(const ConsoleMode& saved) {
  installSignalGuard(saved.state().mode);
  termios hidden = saved.state().mode;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) {
    Error err = systemError();
    removeSignalGuard();
    return err;
  }
  return std::nullopt;
}

Status RestoreStdinConsoleMode(const ConsoleMode& saved) {
  Status result;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &saved.state().mode) != 0) result = systemError();
  removeSignalGuard();
  return result;
}

Result<std::size_t> ReadStdin(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(systemError());
  }
}

}  // namespace quelmaris::sys

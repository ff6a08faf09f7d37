#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "sys/interrupt.h"

namespace quelmaris::sys {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// A signal handler may only write to a pipe; a thread of its own reads it and cancels.
int wakeWrite = -1;

std::mutex watched;
std::optional<Context> interrupted;

extern "C" void onInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up that is still to be read.
  (void)!::write(wakeWrite, &byte, 1);
  errno = saved;
}

void watch(int wakeRead) {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(wakeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(watched);
    if (interrupted) interrupted->Cancel();
  }
}

}  // namespace

void CancelOnInterrupt(const Context& ctx) {
  {
    std::lock_guard lock(watched);
    interrupted = ctx;
  }
  static const bool started = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wakeWrite = fds[1];
    std::thread(watch, fds[0]).detach();
    return true;
  }();
  if (!started) return;
  for (int signal : kInterrupts) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace quelmaris::sys

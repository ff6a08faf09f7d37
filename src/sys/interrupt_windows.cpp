#include "sys/interrupt_windows.h"

#include <windows.h>

#include <mutex>
#include <optional>

#include "sys/interrupt.h"

namespace quelmaris::sys {
namespace {

std::mutex watched;
std::optional<Context> interrupted;

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  // Handled all the same, so that the system's default handler does not end the process.
  if (!CancelsCommand(event)) return TRUE;
  {
    std::lock_guard lock(watched);
    if (interrupted) interrupted->Cancel();
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // Closing the console, shutting down: the process ends as soon as this returns, so it
      // waits here while the command undoes its work and ends the process itself (the system
      // cuts the wait short after a few seconds).
      ::Sleep(INFINITE);
      return TRUE;
  }
}

}  // namespace

bool CancelsCommand(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return true;
    default:
      return false;
  }
}

void CancelOnInterrupt(const Context& ctx) {
  {
    std::lock_guard lock(watched);
    interrupted = ctx;
  }
  static const bool installed = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  (void)installed;
}

}  // namespace quelmaris::sys

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "sys/console.h"
#include "sys/utf16.h"
#include "sys/windows_error.h"

namespace quelmaris::sys {

struct ConsoleMode::State {
  DWORD mode = 0;
};

namespace {

Error systemError(DWORD code = ::GetLastError()) {
  return Error::FromSystem(WindowsErrorCode(code));
}

using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);

// kernel32 is always loaded; the two functions are looked up on each call.
FARPROC kernel32Function(const char* name) {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  return kernel32 == nullptr ? nullptr : ::GetProcAddress(kernel32, name);
}

BOOL getConsoleMode(HANDLE handle, DWORD* mode) {
  auto fn = reinterpret_cast<GetConsoleModeFn>(
      reinterpret_cast<void*>(kernel32Function("GetConsoleMode")));
  if (fn == nullptr) return FALSE;
  return fn(handle, mode);
}

BOOL setConsoleMode(HANDLE handle, DWORD mode) {
  auto fn = reinterpret_cast<SetConsoleModeFn>(
      reinterpret_cast<void*>(kernel32Function("SetConsoleMode")));
  if (fn == nullptr) return FALSE;
  return fn(handle, mode);
}

HANDLE stdinHandle() { return ::GetStdHandle(STD_INPUT_HANDLE); }

// A console control handler can reach nothing but static storage; only one hidden entry runs
// at a time, so one slot is enough. It puts the saved mode back and lets the default handler
// end the process.
volatile LONG armed = 0;
DWORD savedMode = 0;

BOOL WINAPI restoreOnControl(DWORD) {
  if (armed != 0) setConsoleMode(stdinHandle(), savedMode);
  return FALSE;
}

// Console input arrives as UTF-16 and leaves as UTF-8; bytes of a character that did not fit
// the caller's buffer wait here for the next read. Standard input is one per process.
struct PendingInput {
  std::mutex mutex;
  std::string bytes;
};
PendingInput pending;

Result<std::size_t> readConsole(HANDLE input, std::span<std::uint8_t> buffer) {
  std::lock_guard lock(pending.mutex);
  while (pending.bytes.empty()) {
    wchar_t units[2] = {};
    DWORD count = 0;
    if (!::ReadConsoleW(input, units, 1, &count, nullptr)) return Fail(systemError());
    if (count == 0) return 0;
    // A character outside the basic plane comes as two units.
    if (units[0] >= 0xD800 && units[0] <= 0xDBFF) {
      DWORD second = 0;
      if (!::ReadConsoleW(input, units + 1, 1, &second, nullptr)) return Fail(systemError());
      count += second;
    }
    // Ctrl+Z at the start of a read is the console's end of input.
    if (units[0] == 0x1A) return 0;
    pending.bytes = Narrow(std::wstring_view(units, count));
    SecureZeroMemory(units, sizeof(units));
  }
  const std::size_t n = std::min(buffer.size(), pending.bytes.size());
  std::memcpy(buffer.data(), pending.bytes.data(), n);
  SecureZeroMemory(pending.bytes.data(), n);
  pending.bytes.erase(0, n);
  return n;
}

}  // namespace

bool StdinIsConsole() {
  DWORD mode = 0;
  return getConsoleMode(stdinHandle(), &mode) != 0;
}

Result<ConsoleMode> GetStdinConsoleMode() {
  auto state = std::make_shared<ConsoleMode::State>();
  if (!getConsoleMode(stdinHandle(), &state->mode)) return Fail(systemError());
  return ConsoleMode(std::move(state));
}

Status DisableStdinEcho(const ConsoleMode& saved) {
  savedMode = saved.state().mode;
  ::InterlockedExchange(&armed, 1);
  ::SetConsoleCtrlHandler(restoreOnControl, TRUE);
  if (!setConsoleMode(stdinHandle(), saved.state().mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    Error err = systemError();
    ::SetConsoleCtrlHandler(restoreOnControl, FALSE);
    ::InterlockedExchange(&armed, 0);
    return err;
  }
  return std::nullopt;
}

Status RestoreStdinConsoleMode(const ConsoleMode& saved) {
  Status result;
  if (!setConsoleMode(stdinHandle(), saved.state().mode)) result = systemError();
  ::SetConsoleCtrlHandler(restoreOnControl, FALSE);
  ::InterlockedExchange(&armed, 0);
  return result;
}

Result<std::size_t> ReadStdin(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  HANDLE input = stdinHandle();
  DWORD mode = 0;
  if (getConsoleMode(input, &mode)) return readConsole(input, buffer);
  DWORD n = 0;
  if (!::ReadFile(input, buffer.data(),
                  static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30)), &n,
                  nullptr)) {
    const DWORD code = ::GetLastError();
    // The writer closed its end of the pipe: end of input.
    if (code == ERROR_BROKEN_PIPE) return 0;
    return Fail(systemError(code));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace quelmaris::sys

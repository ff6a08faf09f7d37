// A small Windows program that the process tests start: it shows the arguments it received,
// writes, reads and waits as told, and starts a detached process of its own.
//
//   args A B ...                  each argument after "args" as read by CommandLineToArgvW from
//                                 GetCommandLineW, as lower-case hex of its UTF-8, one per line
//   script STEP ...               runs the steps in order:
//                                   out=TEXT   writes TEXT to standard output
//                                   outhex=HEX writes the bytes HEX to standard output
//                                   err=TEXT   writes TEXT to standard error
//                                   window     writes "show=N" with the window state asked
//                                              for at start-up, or "show=default"
//                                   handle=N   writes "open" when the handle value N names
//                                              an open disk file here, else "closed"
//                                   cat        copies standard input to standard output
//                                   env        writes each variable of its environment,
//                                              "NAME=value" in UTF-8, one per line
//                                   sleep=MS   sleeps
//                                   ticks=MS   writes "tick\n" to standard output every MS ms,
//                                              for two minutes
//                                   exit=N     ends with exit code N
//                                   mark=PATH  writes the process id to the file PATH
//                                   interruptible=MS  hands Ctrl+C, Ctrl+Break and closing the
//                                              console to a context (sys::CancelOnInterrupt)
//                                              and waits up to MS for it to end; writes
//                                              "canceled\n" or "running\n"
//                                   nested=S1,S2,... runs this program with "script S1 S2 ..."
//                                              through sys::RunProgram and writes what it
//                                              printed to standard output
//   detach LOG PROGRAM ARG ...    starts PROGRAM detached with its output appended to LOG,
//                                 writes the process id and ends
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "support/hex_text.h"
#include "sys/files.h"
#include "sys/interrupt.h"
#include "sys/process.h"
#include "sys/utf16.h"

namespace {

// Raw bytes, with no text-mode translation of line feeds.
void writeAll(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr)) return;
    bytes.remove_prefix(wrote);
  }
}

void copyInput() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
    writeAll(STD_OUTPUT_HANDLE, std::string_view(buffer, got));
  }
}

int runScript(const std::vector<std::string>& steps) {
  for (const auto& step : steps) {
    const auto eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (name == "out") {
      writeAll(STD_OUTPUT_HANDLE, value);
    } else if (name == "outhex") {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
      }
      writeAll(STD_OUTPUT_HANDLE, bytes);
    } else if (name == "err") {
      writeAll(STD_ERROR_HANDLE, value);
    } else if (name == "window") {
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      ::GetStartupInfoW(&startup);
      writeAll(STD_OUTPUT_HANDLE, (startup.dwFlags & STARTF_USESHOWWINDOW) != 0
                                      ? "show=" + std::to_string(startup.wShowWindow)
                                      : std::string("show=default"));
    } else if (name == "handle") {
      // Whether the handle value names an open file in this process.
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
      DWORD flags = 0;
      const bool open = ::GetHandleInformation(h, &flags) && ::GetFileType(h) == FILE_TYPE_DISK;
      writeAll(STD_OUTPUT_HANDLE, open ? "open" : "closed");
    } else if (name == "cat") {
      copyInput();
    } else if (name == "env") {
      LPWCH block = ::GetEnvironmentStringsW();
      for (const wchar_t* entry = block; block != nullptr && *entry != L'\0';
           entry += ::lstrlenW(entry) + 1) {
        writeAll(STD_OUTPUT_HANDLE, quelmaris::sys::Narrow(entry) + "\n");
      }
      if (block != nullptr) ::FreeEnvironmentStringsW(block);
    } else if (name == "sleep") {
      ::Sleep(static_cast<DWORD>(std::stoul(value)));
    } else if (name == "ticks") {
      // Bounded, so that a test that failed before ending it leaves nothing behind for long.
      const ULONGLONG end = ::GetTickCount64() + 120000;
      while (::GetTickCount64() < end) {
        writeAll(STD_OUTPUT_HANDLE, "tick\n");
        ::Sleep(static_cast<DWORD>(std::stoul(value)));
      }
    } else if (name == "exit") {
      return static_cast<int>(std::stoul(value));
    } else if (name == "mark") {
      (void)quelmaris::sys::WriteFile(value, std::to_string(::GetCurrentProcessId()), 0600);
    } else if (name == "interruptible") {
      const quelmaris::Context ctx = quelmaris::Context::Background().WithCancel();
      quelmaris::sys::CancelOnInterrupt(ctx);
      const bool ended = !ctx.Sleep(std::chrono::milliseconds(std::stoul(value)));
      writeAll(STD_OUTPUT_HANDLE, ended ? "canceled\n" : "running\n");
    } else if (name == "nested") {
      std::vector<std::string> nestedArgs{"script"};
      for (std::size_t at = 0; at <= value.size();) {
        const auto comma = std::min(value.find(',', at), value.size());
        nestedArgs.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
      auto self = quelmaris::sys::ExecutablePath();
      if (!self) return 105;
      auto run = quelmaris::sys::RunProgram(
          *self, nestedArgs, quelmaris::sys::RunOptions().Collect(quelmaris::sys::Capture::Output));
      writeAll(STD_OUTPUT_HANDLE, run.output.view());
    } else {
      writeAll(STD_ERROR_HANDLE, "unknown step " + step + "\n");
      return 100;
    }
  }
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return 101;
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(quelmaris::sys::Narrow(wide[i]));
  ::LocalFree(wide);
  if (args.empty()) return 102;

  const std::string command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "args") {
    for (const auto& arg : rest)
      writeAll(STD_OUTPUT_HANDLE, quelmaris::testsupport::HexText(arg) + "\n");
    return 0;
  }
  if (command == "script") return runScript(rest);
  if (command == "detach" && rest.size() >= 2) {
    auto pid = quelmaris::sys::StartDetached(
        rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()), rest[0]);
    if (!pid) {
      writeAll(STD_ERROR_HANDLE, pid.error().Text() + "\n");
      return 103;
    }
    writeAll(STD_OUTPUT_HANDLE, std::to_string(*pid));
    return 0;
  }
  return 104;
}

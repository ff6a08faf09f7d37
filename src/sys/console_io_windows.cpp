#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "sys/console_io.h"
#include "sys/utf16.h"

namespace quelmaris::sys {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Without the wide command line, the narrow one is all there is.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// Redirected output carries the program's bytes exactly: without binary mode the C runtime
// would turn every line feed into a carriage return and line feed. Console output goes through
// WriteStandard as characters, so the console's code page (which belongs to the user's shell
// and would stay changed after this process) is left alone.
void PrepareConsoleOutput() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool WriteStandard(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::Output ? stdout : stderr;
  HANDLE handle =
      ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  }
  if (std::fflush(file) != 0) return false;
  const std::wstring wide = Widen(text);
  // Older consoles refuse very large writes; a pair of surrogates is never split.
  constexpr std::size_t kChunk = 16384;
  std::size_t done = 0;
  while (done < wide.size()) {
    std::size_t n = std::min(kChunk, wide.size() - done);
    if (done + n < wide.size() && wide[done + n - 1] >= 0xD800 && wide[done + n - 1] <= 0xDBFF) {
      --n;
    }
    DWORD wrote = 0;
    if (!::WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(n), &wrote, nullptr) ||
        wrote == 0) {
      errno = EIO;
      return false;
    }
    done += wrote;
  }
  return true;
}

}  // namespace quelmaris::sys

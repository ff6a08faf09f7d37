#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "cli/console_io.h"
#include "sys/utf16.h"

namespace quelmaris::cli {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Without the wide command line, the narrow one is all there is.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(sys::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// The console turns UTF-8 bytes into characters only when its output code page says UTF-8;
// redirected output is not affected and stays UTF-8 bytes.
void PrepareConsoleOutput() { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace quelmaris::cli

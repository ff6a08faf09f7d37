/*
 * POSIX console I/O passes argv and UTF-8 output through unchanged.
 */
#include <cstdio>

#include "sys/console_io.h"

namespace quelmaris::sys {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // Each argument is copied as the bytes it arrived as.
  return std::vector<std::string>(argv, argv + argc);
}

// Terminals take UTF-8 bytes as they are.
void PrepareConsoleOutput() {}

bool WriteStandard(StandardStream stream, std::string_view text) {
  std::FILE* file = stream == StandardStream::Output ? stdout : stderr;
  // Both a short write and a failed flush give false.
  return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

}  // namespace quelmaris::sys

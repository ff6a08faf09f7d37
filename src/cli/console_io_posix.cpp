#include "cli/console_io.h"

namespace quelmaris::cli {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// Terminals take UTF-8 bytes as they are.
void PrepareConsoleOutput() {}

}  // namespace quelmaris::cli

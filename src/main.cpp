#include "cli/main.h"

#include <string>
#include <vector>

#include "sys/console_io.h"

int main(int argc, char** argv) {
  quelmaris::sys::PrepareConsoleOutput();
  std::vector<std::string> args = quelmaris::sys::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return quelmaris::cli::Main(static_cast<int>(args.size()), pointers.data());
}

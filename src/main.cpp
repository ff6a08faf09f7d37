#include "cli/main.h"

#include <string>
#include <vector>

#include "cli/console_io.h"

int main(int argc, char** argv) {
  quelmaris::cli::PrepareConsoleOutput();
  std::vector<std::string> args = quelmaris::cli::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return quelmaris::cli::Main(static_cast<int>(args.size()), pointers.data());
}

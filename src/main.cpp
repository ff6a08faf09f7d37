#include "cli/main.h"

#include <string>
#include <vector>

#include "cli/console.h"
#include "sys/console_io.h"
#include "sys/dll_search.h"

int main(int argc, char** argv) {
  // Before anything can load a DLL by name: an elevated run must not take one that someone
  // put beside the program.
  if (auto err = quelmaris::sys::LoadLibrariesFromSystemOnly()) quelmaris::cli::fatal(*err);
  quelmaris::sys::PrepareConsoleOutput();
  std::vector<std::string> args = quelmaris::sys::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return quelmaris::cli::Main(static_cast<int>(args.size()), pointers.data());
}

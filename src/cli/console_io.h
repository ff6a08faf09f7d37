#pragma once

#include <string>
#include <vector>

namespace quelmaris::cli {

// The program's arguments as UTF-8, the program name first. On Windows they are taken from the
// UTF-16 command line, so that non-ASCII arguments arrive intact whatever the code page.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes UTF-8 text written to standard output and error show correctly on a console; output
// that is redirected stays UTF-8 bytes.
void PrepareConsoleOutput();

}  // namespace quelmaris::cli

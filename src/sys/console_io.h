#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelmaris::sys {

// The program's arguments as UTF-8, the program name first. On Windows they are taken from the
// UTF-16 command line, so that non-ASCII arguments arrive intact whatever the code page.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Prepares standard output and error for WriteStandard, once at start: what is redirected
// carries exactly the bytes written (on Windows, no line feed becomes a carriage return and a
// line feed).
void PrepareConsoleOutput();

enum class StandardStream { Output, Error };

// Writes UTF-8 text to standard output or error and flushes it; what the C stream still held
// goes out first. On a Windows console the text is handed over as UTF-16 characters, so that
// Chinese shows whatever the console's code page; anywhere else (a pipe, a file, a POSIX
// terminal) the bytes go out unchanged. Text that fits one system write is written with one.
// False when writing failed, with errno telling why.
bool WriteStandard(StandardStream stream, std::string_view text);

}  // namespace quelmaris::sys

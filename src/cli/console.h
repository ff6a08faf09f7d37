#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/json.h"

namespace quelmaris::cli {

// The two usage lines, on standard output.
void usage();

// Writes "错误： <text>" and a line feed to standard error in one piece and ends the process
// with status 1 at once: nothing registered to run on return or exit runs after it.
[[noreturn]] void fatal(const Error& err);

// Ends the process with `status` at once, after what was written to standard output and error;
// nothing registered to run on return or exit runs.
[[noreturn]] void exitNow(int status);

// The value as JSON and a line feed on standard output, in one write. Fails with the encoder's
// error, or "写入标准输出" with the system's cause.
Status writeJSONLine(const JsonValue& value, JsonStyle style);

// The value as indented JSON and a line feed on standard output; failures go to fatal.
void writeJSON(const JsonValue& value);

// One line of text for people on standard output.
void printLine(std::string_view text);

// Writes a flag parser's messages to standard error and, when parsing failed, ends the process
// with status 2, or 0 for a help request.
void exitOnFlagError(const Status& parsed, std::string_view messages);

// Parses a command's flags; a flag error ends the process with status 2, a help request with
// status 0 (the parser has already written its messages to standard error). Returns the
// words left after the flags.
std::vector<std::string> parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace quelmaris::cli

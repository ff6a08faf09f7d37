#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/process.h"

namespace quelmaris::sys {

// The full path of a Windows system tool ("sc.exe", "icacls.exe", "powershell.exe") given by
// its exact file name. Windows takes it from the system directory, so a file of the same name
// in the current directory or early on the search path is never picked up; elsewhere the
// search path is scanned, absolute directories only. A missing tool fails with
// `exec: "<name>": executable file not found in $PATH`.
Result<std::string> FindSystemTool(std::string_view name);

// FindSystemTool, then RunProgram with the environment of SystemEnvironment(), whatever the
// options say. A tool that cannot be found is a run that could not start: the result carries
// the lookup error and no output.
RunResult RunSystemTool(std::string_view name, const std::vector<std::string>& args,
                        const RunOptions& options = {});

}  // namespace quelmaris::sys

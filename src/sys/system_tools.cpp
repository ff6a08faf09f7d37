/*
 * Runs a tool found by FindSystemTool with the environment from SystemEnvironment, replacing any
 * environment the caller's options held.
 */
#include "sys/system_tools.h"

#include "sys/system_environment.h"

namespace quelmaris::sys {

RunResult RunSystemTool(std::string_view name, const std::vector<std::string>& args,
                        const RunOptions& options) {
  auto path = FindSystemTool(name);
  if (!path) {
    RunResult result;
    result.error = std::move(path.error());
    return result;
  }
  // A copy, so the caller's options keep their own environment.
  RunOptions withSystemEnvironment = options;
  withSystemEnvironment.environment = SystemEnvironment();
  return RunProgram(*path, args, withSystemEnvironment);
}

}  // namespace quelmaris::sys

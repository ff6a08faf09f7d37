#include "sys/system_tools.h"

namespace quelmaris::sys {

RunResult RunSystemTool(std::string_view name, const std::vector<std::string>& args,
                        const RunOptions& options) {
  auto path = FindSystemTool(name);
  if (!path) {
    RunResult result;
    result.error = std::move(path.error());
    return result;
  }
  return RunProgram(*path, args, options);
}

}  // namespace quelmaris::sys

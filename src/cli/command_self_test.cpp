/*
 * Runs the offline self-test with the real parts; any failure ends the process before the success
 * line.
 */
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/self_test.h"

namespace quelmaris::cli {

void selfTestCommand(const CommandEnv&, const std::vector<std::string>&) {
  if (auto err = runSelfTest(SelfTestParts::Real())) fatal(*err);
  printLine("Quelmaris Windows 客户端自检通过；未安装驱动或创建 VPN 连接。");
}

}  // namespace quelmaris::cli

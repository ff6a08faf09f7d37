/*
 * Deletes the stored session record; a failed delete ends the command before the confirmation
 * line.
 */
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/session.h"
#include "securestore/store.h"

namespace quelmaris::cli {

void logoutCommand(const CommandEnv& env, const std::vector<std::string>&) {
  if (auto err = env.store.Delete(kSessionRecord)) fatal(*err);
  printLine("本地登录会话已删除。");
}

}  // namespace quelmaris::cli

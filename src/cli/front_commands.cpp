#include "build_config.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/session.h"
#include "securestore/store.h"

namespace quelmaris::cli {

// Removes only the local session: the device identity, the connection record, the tunnel
// and the control plane are left as they are.
void logout(const CommandEnv& env, const std::vector<std::string>&) {
  if (auto err = env.store.Delete(kSessionRecord)) fatal(*err);
  printLine("本地登录会话已删除。");
}

void version(const CommandEnv&, const std::vector<std::string>&) { printLine(QUELMARIS_VERSION); }

}  // namespace quelmaris::cli

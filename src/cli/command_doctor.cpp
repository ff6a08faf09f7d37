/*
 * Prints one tagged line for each of four checks: control plane health, the WireGuard install,
 * administrator rights and the stored sign-in. Every check runs whatever the earlier ones gave, so
 * the user sees all four lines. Only the control plane and WireGuard checks mark the run failed,
 * and the exit status 1 comes after the last line.
 */
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "wireguard/tools.h"

namespace quelmaris::cli {

void doctorCommand(const CommandEnv& env, const std::vector<std::string>&) {
  bool failed = false;

  if (auto err = env.client.Health(env.ctx)) {
    printLine("[失败] 控制面: " + err->Text());
    failed = true;
  } else {
    printLine("[正常] 控制面 HTTPS");
  }

  if (auto tools = wireguard::Locate()) {
    printLine("[正常] WireGuard: " + tools->WireGuardExe);
  } else {
    printLine("[缺少] 官方 WireGuard for Windows");
    failed = true;
  }

  // This is only a hint: a terminal without administrator rights does not fail the run.
  printLine(wireguard::IsAdministrator() ? "[正常] 当前终端具有管理员权限"
                                         : "[提示] 连接和断开时需要使用管理员终端");

  // The user's own terminal: the address is shown as stored.
  controlplane::Session session;
  switch (readSession(env.store, session)) {
    case SessionState::Missing:
      printLine("[提示] 尚未登录");
      break;
    case SessionState::Expired:
      printLine("[提示] 登录会话已经过期");
      break;
    // A session without a token still counts as signed in here, and the account stored with it is
    // shown.
    case SessionState::NoToken:
    case SessionState::Valid:
      printLine("[正常] 已登录：" + ReplaceControlCharacters(session.Account.Email) +
                "，邮箱验证=" + (session.Account.EmailVerified ? "true" : "false"));
      break;
  }

  if (failed) exitNow(1);
}

}  // namespace quelmaris::cli

/*
 * Signs in with an e-mail and password, stores the returned session and confirms it on standard
 * output.
 */
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/password.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "sys/console_io.h"

namespace quelmaris::cli {

void loginCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string email;
  bool passwordStdin = false;
  FlagSet flags("login");
  flags.String("email", &email, "", "账户邮箱");
  flags.Bool("password-stdin", &passwordStdin, false, "从标准输入读取密码（供图形客户端使用）");
  parseFlagsOrExit(flags, args);

  // Only emptiness is judged after trimming; the e-mail is sent to the control plane as given.
  if (TrimSpace(email).empty()) fatal(Error("请使用 --email 指定账户邮箱"));

  auto password = passwordStdin ? readPasswordFromStdin() : readPassword("请输入密码：");
  if (!password) fatal(password.error());
  auto session = env.client.Login(env.ctx, email, *password);
  // Wiped before anything else can end the process: fatal runs no destructors.
  password->Wipe();
  // A failed sign-in leaves any stored session untouched, because nothing is saved before this
  // check.
  if (!session) fatal(session.error());

  // The address shown comes from the control plane's answer, with control characters replaced so
  // that it cannot alter the terminal.
  if (auto err = saveSession(env.store, *session)) fatal(*err);
  (void)sys::WriteStandard(sys::StandardStream::Output,
                           "登录成功：" + ReplaceControlCharacters(session->Account.Email) +
                               "；邮箱验证=" + (session->Account.EmailVerified ? "true" : "false") +
                               "\n");
}

}  // namespace quelmaris::cli

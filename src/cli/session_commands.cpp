/*
 * Implements the account commands of the command line: login, account, regions, tickets and
 * ticket-create. Each command parses its flags, reads the stored session where it needs a token,
 * and calls one or more control-plane client methods. It then prints the outcome on standard
 * output, and any failure ends the process through fatal. login and account write the session
 * record back into the secure store, while regions falls back to the public list whenever the
 * session is not Valid.
 */
#include "cli/session_commands.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/console.h"
#include "cli/password.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "securestore/store.h"
#include "sys/console.h"
#include "sys/console_io.h"

namespace quelmaris::cli {
namespace {

// The cap on a ticket message taken from standard input is 16384 bytes. Input beyond it is cut
// off, not refused.
constexpr std::size_t kMaxTicketMessageBytes = 16384;

// One compact JSON line on standard output.
Status writeCompactJSON(const JsonValue& value) {
  auto encoded = EncodeJson(value, JsonStyle::Compact);
  if (!encoded) return std::move(encoded.error());
  // The newline makes each value a complete line for a reader that consumes the output line by
  // line.
  encoded->push_back('\n');
  if (!sys::WriteStandard(sys::StandardStream::Output, *encoded)) {
    return Error::FromSystem(std::error_code(errno, std::generic_category()), "写入标准输出");
  }
  return std::nullopt;
}

// Standard input up to the limit; anything beyond it is left unread.
Result<std::string> readLimitedStdin(std::size_t limit) {
  // The buffer is sized to the limit up front and filled by repeated reads, since one read may
  // return fewer bytes than asked. A zero-byte read is the end of input. For example, with a limit
  // of 16384, reads of 10000 and then 0 bytes leave a 10000-byte string after the resize.
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto n = sys::ReadStdin(
        std::span(reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  text.resize(filled);
  return text;
}

}  // namespace

void login(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string email;
  bool passwordStdin = false;
  FlagSet flags("login");
  flags.String("email", &email, "", "账户邮箱");
  flags.Bool("password-stdin", &passwordStdin, false, "从标准输入读取密码（供图形客户端使用）");
  parseFlagsOrExit(flags, args);

  // This only rejects a blank email. The email is passed on untrimmed, and Login trims it itself.
  if (TrimSpace(email).empty()) fatal(Error("请使用 --email 指定账户邮箱"));

  auto password = passwordStdin ? readPasswordFromStdin() : readPassword("请输入密码：");
  if (!password) fatal(password.error());
  auto session = env.client.Login(env.ctx, email, *password);
  // Wiped before anything else can end the process: fatal runs no destructors.
  password->Wipe();
  if (!session) fatal(session.error());

  // The success line is printed only after the record is saved, so a failed save ends the command
  // without claiming success.
  if (auto err = env.store.Save(kSessionRecord, *session)) fatal(*err);
  (void)sys::WriteStandard(sys::StandardStream::Output,
                           "登录成功：" + session->Account.Email + "；邮箱验证=" +
                               (session->Account.EmailVerified ? "true" : "false") + "\n");
}

void account(const CommandEnv& env, const std::vector<std::string>&) {
  auto session = validSession(env.store);
  if (!session) fatal(session.error());
  auto current = env.client.Account(env.ctx, session->AccessToken);
  if (!current) fatal(current.error());

  // The plan list only improves the name; without it the server's name stands.
  if (auto plans = env.client.Plans(env.ctx); plans && *plans) {
    for (const controlplane::Plan& plan : **plans) {
      // Plans are matched by ID and the first match wins. With no match the name from the account
      // reply stays.
      if (plan.ID == current->PlanID) {
        current->PlanName = plan.Name;
        break;
      }
    }
  }

  // Other commands show the stored account, so it is kept current; token and expiry stay.
  session->Account = *current;
  // The save comes before the output, so a failed save ends the command without printing the
  // account.
  if (auto err = env.store.Save(kSessionRecord, *session)) fatal(*err);
  writeJSON(controlplane::ToJson(*current));
}

void regions(const CommandEnv& env, const std::vector<std::string>&) {
  controlplane::Session session;
  // Only Valid selects the account's regions. Missing, Expired and NoToken all take the public
  // list, and a failure to read the session is never reported here.
  const bool signedIn = readSession(env.store, session) == SessionState::Valid;
  auto list = signedIn ? env.client.AccountRegions(env.ctx, session.AccessToken)
                       : env.client.Regions(env.ctx);
  if (!list) fatal(list.error());

  JsonValue output = JsonValue::Object();
  output.Add("regions", controlplane::ListToJson(*list));
  if (auto err = writeCompactJSON(output)) fatal(Error::Wrap("输出节点列表", std::move(*err)));
}

void tickets(const CommandEnv& env, const std::vector<std::string>&) {
  auto session = validSession(env.store);
  if (!session) fatal(session.error());
  auto list = env.client.Tickets(env.ctx, session->AccessToken);
  if (!list) fatal(list.error());

  JsonValue output = JsonValue::Object();
  output.Add("tickets", controlplane::ListToJson(*list));
  writeJSON(output);
}

void createTicket(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string category;
  std::string subject;
  bool messageStdin = false;
  FlagSet flags("ticket-create");
  flags.String("category", &category, "", "工单类型");
  flags.String("subject", &subject, "", "工单标题");
  flags.Bool("message-stdin", &messageStdin, false, "从标准输入读取问题描述");
  // Unlike the other commands, a flag error (help included) is a fatal error here.
  std::ostringstream messages;
  auto rest = flags.Parse(args, messages);
  // Parser messages, help text included, go to standard error before the fatal check, so they are
  // shown even when parsing fails.
  if (!messages.view().empty()) {
    (void)sys::WriteStandard(sys::StandardStream::Error, messages.view());
  }
  if (!rest) fatal(rest.error());

  if (!messageStdin) fatal(Error("问题描述必须通过标准输入提供"));
  // Standard input is read before the session is checked. A missing or expired session is
  // therefore reported only after the message has been consumed.
  auto message = readLimitedStdin(kMaxTicketMessageBytes);
  if (!message) fatal(Error::Wrap("读取问题描述", std::move(message.error())));

  auto session = validSession(env.store);
  if (!session) fatal(session.error());
  // Category and subject are passed as given, empty ones included; CreateTicket trims all three
  // texts.
  auto ticket = env.client.CreateTicket(env.ctx, session->AccessToken, category, subject, *message);
  if (!ticket) fatal(ticket.error());
  writeJSON(controlplane::ToJson(*ticket));
}

}  // namespace quelmaris::cli

/*
 * Opens a support ticket from flags and a message read from standard input, then prints the
 * created ticket as JSON. The message is read before the session is checked.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"
#include "sys/console.h"
#include "sys/console_io.h"

namespace quelmaris::cli {
namespace {

constexpr std::size_t kMaxTicketMessageBytes = 16384;

// Standard input up to the limit; anything beyond it is left unread.
Result<std::string> readLimitedStdin(std::size_t limit) {
  // The buffer is sized to the limit up front and cut back to what arrived. For example, a
  // 20000-byte input yields its first 16384 bytes, with no error.
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto n = sys::ReadStdin(
        std::span(reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled));
    if (!n) return Fail(std::move(n.error()));
    // A read of zero bytes means the end of input.
    if (*n == 0) break;
    filled += *n;
  }
  text.resize(filled);
  return text;
}

}  // namespace

void ticketCreateCommand(const CommandEnv& env, const std::vector<std::string>& args) {
  std::string category;
  std::string subject;
  bool messageStdin = false;
  FlagSet flags("ticket-create");
  flags.String("category", &category, "", "工单类型");
  flags.String("subject", &subject, "", "工单标题");
  flags.Bool("message-stdin", &messageStdin, false, "从标准输入读取问题描述");
  // Unlike the other commands, a flag error (help included) is a fatal error here.
  std::ostringstream messages;
  // Parse messages, help text included, go to standard error whether or not parsing succeeded.
  auto rest = flags.Parse(args, messages);
  if (!messages.view().empty()) {
    (void)sys::WriteStandard(sys::StandardStream::Error, messages.view());
  }
  if (!rest) fatal(rest.error());

  // Without --message-stdin the command refuses, as the message has no other source.
  if (!messageStdin) fatal(Error("问题描述必须通过标准输入提供"));
  auto message = readLimitedStdin(kMaxTicketMessageBytes);
  if (!message) fatal(Error::Wrap("读取问题描述", std::move(message.error())));

  auto session = validSession(env.store);
  if (!session) fatal(session.error());
  auto ticket =
      env.client.CreateTicket(env.ctx, session->AccessToken.view(), category, subject, *message);
  if (!ticket) fatal(ticket.error());
  writeJSON(controlplane::ToJson(*ticket));
}

}  // namespace quelmaris::cli

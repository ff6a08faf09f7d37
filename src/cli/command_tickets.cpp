/*
 * Prints the account's tickets as indented JSON under a "tickets" key; without a valid stored
 * session the command fails before any request is made.
 */
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"

namespace quelmaris::cli {

void ticketsCommand(const CommandEnv& env, const std::vector<std::string>&) {
  // Unlike regions, this command has no signed-out fallback.
  auto session = validSession(env.store);
  if (!session) fatal(session.error());
  auto list = env.client.Tickets(env.ctx, session->AccessToken.view());
  if (!list) fatal(list.error());

  JsonValue output = JsonValue::Object();
  output.Add("tickets", controlplane::ListToJson(*list));
  writeJSON(output);
}

}  // namespace quelmaris::cli

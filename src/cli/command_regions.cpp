/*
 * Lists regions as one compact JSON line, taken from the account's list when a valid session is
 * stored and from the public list otherwise.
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

void regionsCommand(const CommandEnv& env, const std::vector<std::string>&) {
  controlplane::Session session;
  const bool signedIn = readSession(env.store, session) == SessionState::Valid;
  // An expired or missing session falls back to the public list rather than failing the command.
  auto list = signedIn ? env.client.AccountRegions(env.ctx, session.AccessToken.view())
                       : env.client.Regions(env.ctx);
  if (!list) fatal(list.error());

  JsonValue output = JsonValue::Object();
  output.Add("regions", controlplane::ListToJson(*list));
  // A failed write is fatal and is wrapped with what was being output.
  if (auto err = writeJSONLine(output, JsonStyle::Compact)) {
    fatal(Error::Wrap("输出节点列表", std::move(*err)));
  }
}

}  // namespace quelmaris::cli

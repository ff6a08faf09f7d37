#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/session.h"
#include "controlplane/client.h"
#include "controlplane/records.h"
#include "securestore/store.h"

namespace quelmaris::cli {

void accountCommand(const CommandEnv& env, const std::vector<std::string>&) {
  auto session = validSession(env.store);
  if (!session) fatal(session.error());
  auto current = env.client.Account(env.ctx, session->AccessToken.view());
  if (!current) fatal(current.error());

  // The plan list only improves the name; without it the server's name stands.
  if (auto plans = env.client.Plans(env.ctx); plans && *plans) {
    for (const controlplane::Plan& plan : **plans) {
      if (plan.ID == current->PlanID) {
        current->PlanName = plan.Name;
        break;
      }
    }
  }

  // Other commands show the stored account, so it is kept current; token and expiry stay.
  session->Account = *current;
  if (auto err = saveSession(env.store, *session)) fatal(*err);
  writeJSON(controlplane::ToJson(*current));
}

}  // namespace quelmaris::cli

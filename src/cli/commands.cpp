#include "cli/commands.h"

#include "cli/connect.h"
#include "cli/lifecycle_commands.h"
#include "cli/read_only_commands.h"
#include "cli/relay_helper.h"
#include "cli/session_commands.h"

namespace quelmaris::cli {
namespace {

constexpr Command kCommands[] = {
    {"login", login, true},
    {"logout", logout, true},
    {"account", account, true},
    {"regions", regions, true},
    {"tickets", tickets, true},
    {"ticket-create", createTicket, true},
    {"version", version, true},
    {"status", status, true},
    {"doctor", doctor, true},
    {"diagnostics", diagnostics, true},
    {"leak-check", leakCheck, true},
    {"protection-readiness", protectionReadiness, true},
    {"self-test", selfTest, true},
    {"tcp-relay-helper", tcpRelayHelper, false},
    {"connect", connectCommand, true},
    {"connect-test", connectTestCommand, true},
    {"renew", renew, true},
    {"disconnect", disconnect, true},
    {"heartbeat", heartbeat, false},
    {"server-test", serverTest, true},
};

}  // namespace

const Command* findCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::span<const Command> commandTable() { return kCommands; }

}  // namespace quelmaris::cli

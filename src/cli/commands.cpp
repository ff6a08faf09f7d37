#include "cli/commands.h"

namespace quelmaris::cli {
namespace {

constexpr Command kCommands[] = {
    {"login", loginCommand, true},
    {"logout", logoutCommand, true},
    {"account", accountCommand, true},
    {"regions", regionsCommand, true},
    {"tickets", ticketsCommand, true},
    {"ticket-create", ticketCreateCommand, true},
    {"version", versionCommand, true},
    {"status", statusCommand, true},
    {"doctor", doctorCommand, true},
    {"diagnostics", diagnosticsCommand, true},
    {"leak-check", leakCheckCommand, true},
    {"protection-readiness", protectionReadinessCommand, true},
    {"self-test", selfTestCommand, true},
    {"tcp-relay-helper", tcpRelayHelperCommand, false},
    {"connect", connectCommand, true},
    {"connect-test", connectTestCommand, true},
    {"renew", renewCommand, true},
    {"disconnect", disconnectCommand, true},
    {"heartbeat", heartbeatCommand, false},
    {"server-test", serverTestCommand, true},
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

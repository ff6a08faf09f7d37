#include "cli/commands.h"

namespace quelmaris::cli {
namespace {

constexpr Command kCommands[] = {
    {"login", loginCommand, true, false},
    {"logout", logoutCommand, true, false},
    {"account", accountCommand, true, false},
    {"regions", regionsCommand, true, false},
    {"tickets", ticketsCommand, true, false},
    {"ticket-create", ticketCreateCommand, true, false},
    {"version", versionCommand, true, false},
    {"status", statusCommand, true, false},
    {"doctor", doctorCommand, true, false},
    {"diagnostics", diagnosticsCommand, true, false},
    {"leak-check", leakCheckCommand, true, false},
    {"protection-readiness", protectionReadinessCommand, true, false},
    {"self-test", selfTestCommand, true, false},
    {"tcp-relay-helper", tcpRelayHelperCommand, false, true},
    {"connect", connectCommand, true, true},
    {"connect-test", connectTestCommand, true, true},
    {"renew", renewCommand, true, true},
    {"disconnect", disconnectCommand, true, true},
    {"heartbeat", heartbeatCommand, false, false},
    {"server-test", serverTestCommand, true, false},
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

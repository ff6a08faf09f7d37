/*
 * Holds the table of every command with its usage, machine-change and lock flags, and finds
 * entries by exact name.
 */
#include "cli/commands.h"

namespace quelmaris::cli {
namespace {

// The flags are, in order: listed in usage, changes the machine, and holds the machine lock.
// Server-test holds the lock without changing the machine.
constexpr Command kCommands[] = {
    {"login", loginCommand, true, false, false},
    {"logout", logoutCommand, true, false, false},
    {"account", accountCommand, true, false, false},
    {"regions", regionsCommand, true, false, false},
    {"tickets", ticketsCommand, true, false, false},
    {"ticket-create", ticketCreateCommand, true, false, false},
    {"version", versionCommand, true, false, false},
    {"status", statusCommand, true, false, false},
    {"doctor", doctorCommand, true, false, false},
    {"diagnostics", diagnosticsCommand, true, false, false},
    {"leak-check", leakCheckCommand, true, false, false},
    {"protection-readiness", protectionReadinessCommand, true, false, false},
    {"self-test", selfTestCommand, true, false, false},
    {"tcp-relay-helper", tcpRelayHelperCommand, false, true, false},
    {"connect", connectCommand, true, true, true},
    {"connect-test", connectTestCommand, true, true, true},
    {"renew", renewCommand, true, true, true},
    {"disconnect", disconnectCommand, true, true, true},
    {"heartbeat", heartbeatCommand, false, false, false},
    {"server-test", serverTestCommand, true, false, true},
};

}  // namespace

const Command* findCommand(std::string_view name) {
  // This is a linear scan in table order; the names are unique, so the first match is the only
  // one.
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Returns a view of the static table, valid for the whole process and in the order above.
std::span<const Command> commandTable() { return kCommands; }

}  // namespace quelmaris::cli

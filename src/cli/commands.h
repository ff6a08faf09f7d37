#pragma once

// Every command of the program, one per file: the command "ticket-create" is
// ticketCreateCommand in command_ticket_create.cpp. Each has the one shape CommandFunction;
// commands without arguments of their own ignore `args` (the words after the command name,
// unchanged). A failing command ends the process through fatal.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_env.h"

namespace quelmaris::cli {

using CommandFunction = void (*)(const CommandEnv& env, const std::vector<std::string>& args);

struct Command {
  std::string_view name;
  CommandFunction run;
  bool listedInUsage;  // false for internal commands ("heartbeat", "tcp-relay-helper")
  // Changes the machine's network as administrator (or is the relay helper that connect
  // starts): an elevated run refuses to go on from a place that others can change.
  bool changesMachine;
  // Holds the machine lock (sys::MachineLock) for its whole run, so that two of these never
  // interleave: one undoing what the other builds, or both asking for an allocation.
  bool holdsMachineLock;
};

// The command of exactly this name (case-sensitive, whole argument), or nullptr.
const Command* findCommand(std::string_view name);
std::span<const Command> commandTable();

// The account.

// Signs in with --email and a password from the console (hidden) or, with --password-stdin,
// from standard input, and stores the session.
void loginCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Removes only the local session: the device identity, the connection record, the tunnel and
// the control plane are left as they are.
void logoutCommand(const CommandEnv& env, const std::vector<std::string>& args);
// The signed-in account with a current plan name, indented; the stored session is refreshed.
void accountCommand(const CommandEnv& env, const std::vector<std::string>& args);
// {"regions": ...} in one line: the account's regions with a valid session, else the public list.
void regionsCommand(const CommandEnv& env, const std::vector<std::string>& args);
// {"tickets": ...}, indented.
void ticketsCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Opens a ticket with --category, --subject and the message from standard input.
void ticketCreateCommand(const CommandEnv& env, const std::vector<std::string>& args);
// The program's version.
void versionCommand(const CommandEnv& env, const std::vector<std::string>& args);

// Looking: none of these writes a store record or changes the tunnel.

// "状态：已连接" / "状态：未连接", or with --json one compact line with the connection record
// and, while the tunnel runs, its traffic counters.
void statusCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Four tagged check lines; exit status 1 when the control plane or WireGuard fails.
void doctorCommand(const CommandEnv& env, const std::vector<std::string>& args);
// The diagnostics report as indented JSON, without secrets and with the e-mail masked.
void diagnosticsCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Whether default routes and DNS of the tunnel interface keep traffic inside the tunnel.
void leakCheckCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Whether a filtering-platform kill switch could be started here, as indented JSON.
void protectionReadinessCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Offline check of the record store and the configuration renderer in a temporary directory.
void selfTestCommand(const CommandEnv& env, const std::vector<std::string>& args);

// The connection.

// A formal connection to a gateway of the chosen region (connect.h).
void connectCommand(const CommandEnv& env, const std::vector<std::string>& args);
// A test tunnel up and down again, leaving the machine's network as it was (connect.h).
void connectTestCommand(const CommandEnv& env, const std::vector<std::string>& args);
// A fresh configuration for the region of the current formal connection.
void renewCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Removes the tunnel, then revokes the allocation, stops the relay helper, removes the owned
// bypass route and forgets the connection, each as far as it goes.
void disconnectCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Internal: tells the control plane the device is online and, while the formal tunnel runs,
// extends and stores the configuration's expiry; answers with JSON.
void heartbeatCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Internal: the relay helper process that connect starts (relay_helper.h). It outlives the
// command deadline, so it runs under a context of its own that never ends by time.
void tcpRelayHelperCommand(const CommandEnv& env, const std::vector<std::string>& args);
// Issues a configuration for this device without a local tunnel, waits for the gateways to
// pick it up and revokes it again.
void serverTestCommand(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace quelmaris::cli

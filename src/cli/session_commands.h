#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quelmaris::cli {

// Signs in with --email and a password from the console (hidden) or, with --password-stdin,
// from standard input, and stores the session.
void login(const CommandEnv& env, const std::vector<std::string>& args);
// The signed-in account with a current plan name, indented; the stored session is refreshed.
void account(const CommandEnv& env, const std::vector<std::string>& args);
// {"regions": ...} in one line: the account's regions with a valid session, else the public list.
void regions(const CommandEnv& env, const std::vector<std::string>& args);
// {"tickets": ...}, indented.
void tickets(const CommandEnv& env, const std::vector<std::string>& args);
// Opens a ticket with --category, --subject and the message from standard input.
void createTicket(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace quelmaris::cli

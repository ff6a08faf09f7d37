#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quelmaris::controlplane {
class Client;
}
namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// What the entry point makes once per process and hands to every command.
struct CommandEnv {
  const Context& ctx;  // 45-second deadline
  const controlplane::Client& client;
  const securestore::Store& store;
};

// Every command has this one shape; commands without arguments of their own ignore `args`
// (the words after the command name, unchanged).
using CommandFunction = void (*)(const CommandEnv& env, const std::vector<std::string>& args);

struct Command {
  std::string_view name;
  CommandFunction run;
  bool listedInUsage;  // false for internal commands ("heartbeat", "tcp-relay-helper")
};

// The command of exactly this name (case-sensitive, whole argument), or nullptr.
const Command* findCommand(std::string_view name);
std::span<const Command> commandTable();

void logout(const CommandEnv& env, const std::vector<std::string>& args);
void version(const CommandEnv& env, const std::vector<std::string>& args);

}  // namespace quelmaris::cli

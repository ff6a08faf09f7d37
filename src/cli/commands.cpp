#include "cli/commands.h"

namespace quelmaris::cli {
namespace {

constexpr Command kCommands[] = {
    {"logout", logout, true},
    {"version", version, true},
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

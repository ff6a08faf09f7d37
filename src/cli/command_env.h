#pragma once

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
  const Context& ctx;  // 45-second deadline, and ends with `interruption`
  const controlplane::Client& client;
  const securestore::Store& store;
  // Ends only when the command is interrupted, once it asked for that with
  // sys::CancelOnInterrupt: the parent of the fresh limits of steps that a user may cut short.
  const Context& interruption;
};

}  // namespace quelmaris::cli

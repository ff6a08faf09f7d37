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
  const Context& ctx;  // 45-second deadline
  const controlplane::Client& client;
  const securestore::Store& store;
};

}  // namespace quelmaris::cli

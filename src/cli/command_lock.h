#pragma once

#include <optional>

#include "base/context.h"
#include "sys/machine_lock.h"

namespace quelmaris::securestore {
class Store;
}

namespace quelmaris::cli {

// The lock of the commands that change the connection, for a whole run: waits up to 10 s for
// one that runs already, then ends the process with one line. A lock that cannot be made at
// all leaves the command unguarded (nullopt) with one "提示：" line: disconnect must still be
// able to clean up.
std::optional<sys::MachineLock> machineLockOrExit(const securestore::Store& store,
                                                  const Context& interruption);

// The same lock when no such command runs right now, without waiting; nullopt otherwise. For a
// command outside that set that must not write what a running one is writing.
std::optional<sys::MachineLock> machineLockIfFree(const securestore::Store& store);

}  // namespace quelmaris::cli

#pragma once

namespace quelmaris::sys {

// Starts Winsock 2.2 once for the process; false when it cannot be started.
bool WinsockReady();

}  // namespace quelmaris::sys

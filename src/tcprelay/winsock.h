#pragma once

namespace quelmaris::tcprelay {

// Starts Winsock 2.2 once for the process; false when it cannot be started.
bool winsockReady();

}  // namespace quelmaris::tcprelay

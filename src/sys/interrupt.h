#pragma once

#include "base/context.h"

namespace quelmaris::sys {

// From now on for the life of the process, an interruption cancels `ctx` instead of ending the
// process, so that a command undoes its work the way it does on a failure: Ctrl+C, Ctrl+Break
// and closing the console on Windows (where the system ends the process a few seconds after a
// close in any case; a logoff, which may be another user's, neither cancels nor ends it);
// SIGINT, SIGTERM and SIGHUP on POSIX. Further interruptions cancel again and do nothing more,
// so that the clean-up is never cut short. A signal that the process was told to ignore stays
// ignored. The password prompt's own handling, installed while it reads, takes precedence
// meanwhile. Programs started by RunProgram are out of the console's reach (RunProgram), so an
// interruption typed at the console does not reach them either.
void CancelOnInterrupt(const Context& ctx);

}  // namespace quelmaris::sys

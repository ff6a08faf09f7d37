#pragma once

// Windows only: the piece of CancelOnInterrupt that decides, on a console event.

#include <windows.h>

namespace quelmaris::sys {

// True when the console event cancels the command under way: Ctrl+C, Ctrl+Break, closing the
// console, shutting down. A logoff is not one: a console process also sees the logoff of any
// other user's session (the event does not say whose), and its own session's logoff ends it
// anyway.
bool CancelsCommand(DWORD event);

}  // namespace quelmaris::sys

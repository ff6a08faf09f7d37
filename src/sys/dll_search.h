#pragma once

#include "base/error.h"

namespace quelmaris::sys {

// From now on, every library the process loads by name comes from the system's own folder
// (System32) only, never from the program's folder or the current one; the DLLs that the
// Windows build delay-loads are mapped here, from there. The first thing main does. Nothing to
// do on POSIX, where the dynamic loader never searches the program's folder.
Status LoadLibrariesFromSystemOnly();

}  // namespace quelmaris::sys

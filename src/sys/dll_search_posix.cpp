/*
 * Does nothing on POSIX and always reports success.
 */
#include "sys/dll_search.h"

namespace quelmaris::sys {

Status LoadLibrariesFromSystemOnly() { return std::nullopt; }

}  // namespace quelmaris::sys

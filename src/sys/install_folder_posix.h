#pragma once

// POSIX only: the piece of CheckOnlyAdministratorsCanChange that decides, on an owner and a mode.

#include <sys/types.h>

#include <optional>
#include <string>

#include "sys/install_folder.h"

namespace quelmaris::sys {

// Why someone other than root can change an object of this owner and mode in that part, or
// nullopt when only root can. A sticky folder above is safe however writable: nobody but the
// owner of an entry may rename or remove it there, and the entry below is root's.
std::optional<std::string> OthersCanChange(uid_t owner, mode_t mode, PathPart part);

}  // namespace quelmaris::sys

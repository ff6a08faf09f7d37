#pragma once

// Windows only: the piece of CheckOnlyAdministratorsCanChange that decides, on a security
// descriptor.

#include <windows.h>

#include <optional>
#include <string>

#include "sys/install_folder.h"

namespace quelmaris::sys {

// Why someone other than SYSTEM, Administrators and TrustedInstaller can change an object with
// this security descriptor (owner and access list) in that part, or nullopt when only they can.
// The file and its folder must give nobody else a right to write, add, delete, or change the
// access list or owner; a folder above, nobody else a right to delete it or an entry of it (the
// way to rename the path away and put another in its place), or to change its access list or
// owner. An owner outside those three may always rewrite the access list. What cannot be read
// with certainty (no access list, an access entry of an unknown shape) counts as changeable.
std::optional<std::string> OthersCanChange(PSECURITY_DESCRIPTOR descriptor, PathPart part);

}  // namespace quelmaris::sys

#pragma once

// Where the files that an elevated run executes may come from: only places that nobody but the
// system and administrators can change, or whoever can change them runs code as administrator.

#include <string>

#include "base/error.h"

namespace quelmaris::sys {

// The part an object plays in the path of a program file.
enum class PathPart {
  File,    // the program file itself
  Folder,  // the folder that holds it
  Above,   // a folder above that one
};

// Whether only administrators can change the program file at `path`: the file itself, the
// folder that holds it, and every folder above through which it could be renamed away and
// replaced. When someone else can, an Error naming the first such place and why. On POSIX the
// administrator is root; a link is judged where it points as well as where it lies.
//
// Wine keeps no access list that a program sets on a folder and reports every folder as fully
// controlled by the user, so the Windows build, recognising Wine, answers "only administrators".
Status CheckOnlyAdministratorsCanChange(const std::string& path);

// The refusal of the commands that change the machine: an elevated run whose own program
// fails CheckOnlyAdministratorsCanChange, with where to install instead. Unelevated runs are
// not refused.
Status CheckElevatedProgramLocation();

}  // namespace quelmaris::sys

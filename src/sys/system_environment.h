#pragma once

#include <string>
#include <vector>

namespace quelmaris::sys {

// The environment for the programs this one starts (the system's tools, WireGuard's programs,
// the relay helper), as "NAME=value" entries sorted by name without regard to case.
//
// An elevated run starts them as administrator, but its own environment is the user's: a
// PSModulePath, PATH or TEMP of the user's choosing (set in the registry for their later
// processes) would make PowerShell load the user's modules or the tools take the user's files.
// So it is built from the system's own answers, never copied from this process.
//
// Windows: the folders of the system (SystemRoot, windir, SystemDrive, ComSpec, a PATH of
// system folders only, PSModulePath of the system's module folder only, TEMP and TMP in the
// system's Temp folder, the Program Files and ProgramData folders) and the account's own
// profile folders (USERPROFILE, APPDATA, LOCALAPPDATA; StartDetached gives the relay helper
// its starter's LOCALAPPDATA instead), all asked of the system; under Wine
// also Wine's own variables (names beginning "WINE"), which it needs to start a program in the
// same prefix.
//
// POSIX stand-in: the absolute folders of PATH, which stand in for the system directory there
// (FindSystemTool), and only the variables this process has among a fixed list of names (those
// that stand in for the system's answers on Windows, and those through which the tests' fake
// tools find their world).
std::vector<std::string> SystemEnvironment();

}  // namespace quelmaris::sys

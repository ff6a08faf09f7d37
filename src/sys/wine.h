#pragma once

namespace quelmaris::sys {

// Whether this Windows program runs under Wine, recognised by Wine's own export from ntdll.dll,
// which the loader maps before any code of ours runs and no file a user plants can provide.
// Wine keeps no access list that a program sets and reports every file and folder as fully
// controlled by the user, so the checks that decide on access lists cannot be made there.
bool RunningUnderWine();

}  // namespace quelmaris::sys

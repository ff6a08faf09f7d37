#pragma once

namespace quelmaris::sys {

// Whether the process runs with administrator rights (on Windows an elevated token; elsewhere
// an effective user id of 0). Asked afresh on every call.
bool IsAdministrator();

}  // namespace quelmaris::sys

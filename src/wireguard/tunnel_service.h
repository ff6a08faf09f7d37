#pragma once

namespace quelmaris::wireguard {

// Whether the system says for certain that the tunnel service is not installed: "sc.exe query"
// fails with Windows' code 1060 for a service that does not exist. Any other answer, a failure
// to ask included, is not taken for gone.
bool TunnelServiceGone();

}  // namespace quelmaris::wireguard

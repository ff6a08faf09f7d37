#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "wireguard/tools.h"

namespace quelmaris::wireguard {

// Readers of the output of "wg show <tunnel> transfer" and "wg show <tunnel> latest-handshakes":
// one line per peer, fields separated by white space.

// Sums the counters of every "<key> <received> <sent>" line. Fails with
// "WireGuard 没有返回有效流量数据" when no line qualifies. Only the byte counters are filled.
Result<Stats> parseTransfer(std::string_view output);

// The newest positive handshake time of the "<key> <unix seconds>" lines, in the local time
// zone, and whether there was one.
std::pair<Time, bool> parseLatestHandshake(std::string_view output);

// Whether some peer's handshake lies after now - 180 s and not after now + 60 s.
bool hasRecentHandshake(std::string_view output, const Time& now);

}  // namespace quelmaris::wireguard

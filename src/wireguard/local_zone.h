#pragma once

#include <cstdint>

namespace quelmaris::wireguard {

// The local time zone's offset from UTC, in seconds east, at the given instant; 0 when unknown.
std::int32_t localOffsetAt(std::int64_t unixSeconds);

}  // namespace quelmaris::wireguard

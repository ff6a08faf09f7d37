/*
 * Reads the offset from localtime_r's tm_gmtoff; an instant time_t cannot hold, or a failed
 * conversion, gives 0.
 */
#include <ctime>

#include "wireguard/local_zone.h"

namespace quelmaris::wireguard {

std::int32_t localOffsetAt(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  if (t != unixSeconds || ::localtime_r(&t, &parts) == nullptr) return 0;
  return static_cast<std::int32_t>(parts.tm_gmtoff);
}

}  // namespace quelmaris::wireguard

/*
 * Gives the local zone's offset east of UTC, in seconds, at a Unix instant, or 0 when time_t or
 * localtime_r fails.
 */
#include <ctime>

#include "base/time.h"

namespace quelmaris {

std::int32_t LocalOffsetAt(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  if (t != unixSeconds || ::localtime_r(&t, &parts) == nullptr) return 0;
  return static_cast<std::int32_t>(parts.tm_gmtoff);
}

}  // namespace quelmaris

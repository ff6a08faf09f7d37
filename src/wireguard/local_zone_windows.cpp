#include <ctime>

#include "wireguard/local_zone.h"

namespace quelmaris::wireguard {

std::int32_t localOffsetAt(std::int64_t unixSeconds) {
  const auto t = static_cast<__time64_t>(unixSeconds);
  std::tm parts{};
  if (_localtime64_s(&parts, &t) != 0) return 0;
  // The local calendar time read back as if it were UTC differs from the instant by the offset.
  const __time64_t asUTC = _mkgmtime64(&parts);
  if (asUTC == -1) return 0;
  return static_cast<std::int32_t>(asUTC - t);
}

}  // namespace quelmaris::wireguard

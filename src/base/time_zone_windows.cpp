#include <windows.h>

#include <cstdint>

#include "base/time.h"

namespace quelmaris {
namespace {

constexpr std::int64_t kFileTimeEpochToUnix = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr std::int64_t kTicksPerSecond = 10000000;          // FILETIME counts 100 ns
constexpr std::int64_t kLastSystemTime = 910670515199;      // 30827-12-31T23:59:59Z

// The zone's standard offset, for instants the system's conversion does not cover.
std::int32_t standardOffset() {
  TIME_ZONE_INFORMATION zone{};
  if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
  return static_cast<std::int32_t>(-(zone.Bias + zone.StandardBias) * 60);
}

std::int64_t ticksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

// The machine's time zone as Windows keeps it, with the daylight-saving rules of each year.
// The C runtime's local time would follow a TZ variable (set by some Unix-like shells) instead,
// and covers only the years 1970 to 3000.
std::int32_t LocalOffsetAt(std::int64_t unixSeconds) {
  if (unixSeconds < -kFileTimeEpochToUnix || unixSeconds > kLastSystemTime) {
    return standardOffset();
  }
  const auto ticks = static_cast<std::uint64_t>(unixSeconds + kFileTimeEpochToUnix) *
                     static_cast<std::uint64_t>(kTicksPerSecond);
  const FILETIME utcFile{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utcFile, &utc)) return standardOffset();
  // The zone's rules of that year where the system keeps them, otherwise its current ones.
  TIME_ZONE_INFORMATION zone{};
  const bool ofThatYear = ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone);
  SYSTEMTIME local{};
  FILETIME localFile{};
  if (!::SystemTimeToTzSpecificLocalTime(ofThatYear ? &zone : nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &localFile)) {
    return standardOffset();
  }
  return static_cast<std::int32_t>((ticksOf(localFile) - ticksOf(utcFile)) / kTicksPerSecond);
}

}  // namespace quelmaris

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelmaris {

// An instant with nanosecond precision and the zone offset it was read or made in.
// The default value is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;

  // Now, in UTC.
  static Time Now();
  static Time FromUnix(std::int64_t seconds, std::int32_t nanoseconds = 0,
                       std::int32_t offsetSeconds = 0);
  // The last second of year 9999 in UTC: later instants have no RFC 3339 form there.
  static constexpr std::int64_t kLastUnixSecondOfYear9999 = 253402300799;
  // Strict RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction]Z or ±HH:MM. The offset is kept as read.
  static Result<Time> ParseRFC3339(std::string_view text);

  // RFC 3339 with fractional seconds only when not zero (trailing zeros dropped) and
  // "Z" for a zero offset, otherwise ±HH:MM.
  std::string FormatRFC3339() const;

  bool IsZero() const noexcept;
  std::int64_t Unix() const noexcept { return seconds_; }
  std::int32_t Nanosecond() const noexcept { return nanos_; }
  std::int32_t OffsetSeconds() const noexcept { return offset_; }

  // The same instant in another zone. RFC 3339 has four-digit years: when the date there would
  // fall outside the years 0000 to 9999, the time stays in the zone it has.
  Time UTC() const noexcept;
  Time In(std::int32_t offsetSeconds) const noexcept;
  // In the machine's local zone as it stood at that instant (LocalOffsetAt), by In's rules.
  Time InLocalZone() const;
  Time Add(std::chrono::nanoseconds d) const noexcept;
  std::chrono::nanoseconds Sub(const Time& other) const noexcept;
  bool Before(const Time& other) const noexcept;
  bool After(const Time& other) const noexcept;
  // Same instant, whatever the offsets.
  bool Equal(const Time& other) const noexcept;

 private:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroUnixSeconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;  // seconds east of UTC
};

// The local time zone's offset from UTC, in seconds east, at the given instant; 0 when unknown.
std::int32_t LocalOffsetAt(std::int64_t unixSeconds);

}  // namespace quelmaris

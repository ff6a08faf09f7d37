// The local time zone as Windows keeps it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace quelmaris {
namespace {

constexpr std::int64_t kSamples[] = {
    -62135596800,  // 0001-01-01T00:00:00Z, before the system's calendar
    -11644473600,  // 1601-01-01T00:00:00Z, its first second
    0,             // 1970-01-01T00:00:00Z
    1700000000,    // 2023-11-14T22:13:20Z
    32503680000,   // 3000-01-01T00:00:00Z
    253402300799,  // 9999-12-31T23:59:59Z
};

// The machine's offset when its zone keeps no daylight saving: the same for every instant.
std::optional<std::int32_t> fixedOffset() {
  TIME_ZONE_INFORMATION zone{};
  if (::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_UNKNOWN) return std::nullopt;
  return static_cast<std::int32_t>(-(zone.Bias + zone.StandardBias) * 60);
}

TEST(LocalZoneWindows, EveryYearHasTheMachinesOffset) {
  const auto offset = fixedOffset();
  if (!offset) GTEST_SKIP() << "the machine's zone keeps daylight saving";
  for (const auto at : kSamples) EXPECT_EQ(LocalOffsetAt(at), *offset) << at;
}

// Shells from the Unix world set TZ, which the C runtime would follow; Windows' zone counts.
TEST(LocalZoneWindows, TheTZVariableDoesNotCount) {
  const auto offset = fixedOffset();
  if (!offset) GTEST_SKIP() << "the machine's zone keeps daylight saving";
  const char* before = std::getenv("TZ");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  const char* other = *offset == 5 * 3600 ? "ABC-7" : "ABC-5";
  ASSERT_EQ(_putenv_s("TZ", other), 0);
  _tzset();
  const auto seen = LocalOffsetAt(1700000000);
  _putenv_s("TZ", saved ? saved->c_str() : "");
  _tzset();
  EXPECT_EQ(seen, *offset);
}

}  // namespace
}  // namespace quelmaris

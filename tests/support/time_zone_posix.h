#pragma once

// POSIX systems take the local time zone from the TZ variable; this sets it for a test.
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace quelmaris::testsupport {

// Puts TZ to `zone` (for example "CST-8": eight hours east, without daylight saving) for the
// object's lifetime and then back to what it was.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace quelmaris::testsupport

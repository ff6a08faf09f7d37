/*
 * Converts between Time values and RFC 3339 text, and adds, subtracts and compares instants. A
 * Time holds seconds since 1970 in UTC, nanoseconds normalised by FromUnix and Add into
 * 0..999999999, and an offset that only changes how the instant is written. Parsing reads
 * fixed-position fields, checks their ranges, turns the local date into days with daysFromCivil
 * and subtracts the offset. Formatting adds the offset back, splits the result into days and
 * second of day, and rebuilds the date with civilFromDays. Before, Equal and Sub look only at
 * seconds and nanoseconds, so two equal instants in different zones compare equal.
 */
#include "base/time.h"

#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace quelmaris {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Also correct for negative years, since only a zero remainder is tested: 1900 is not a leap year,
// 2000 is.
bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Callers check that month is 1..12 before calling, because it indexes kDays.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (after H. Hinnant's civil algorithms).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Counts January and February as the end of the previous year, so that the leap day comes last.
  // Trace for 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years, so that yearOfEra stays within 0..399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719468;
  // The same floor division as in daysFromCivil, so that dayOfEra stays within 0..146096 before
  // 1970 too.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: a result in January or February belongs to the following calendar
  // year.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds toward negative infinity, where "/" truncates toward zero: floorDiv(-1, 1000000000) is
// -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads `count` decimal digits at `pos`; false when any is not a digit.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // Fails instead of reading past the end. Callers ask for at most four digits, so the int cannot
  // overflow.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// The sign comes before the zero padding, and the width counts only digits: -5 at width 4 gives
// "-0005".
void appendPadded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

Error parseError(std::string_view text, std::string_view reason) {
  return Error("parsing time " + Quote(text) + ": " + std::string(reason));
}

}  // namespace

Time Time::Now() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Flooring keeps the nanoseconds non-negative even for a clock reading before 1970.
  return FromUnix(
      floorDiv(since, kNanosPerSecond),
      static_cast<std::int32_t>(since - floorDiv(since, kNanosPerSecond) * kNanosPerSecond));
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanoseconds, std::int32_t offsetSeconds) {
  Time t;
  // Moves whole seconds out of the nanoseconds: -1 ns becomes second -1 plus 999999999 ns, and
  // 1500000000 ns becomes one more second plus 500000000 ns.
  const std::int64_t carry = floorDiv(nanoseconds, kNanosPerSecond);
  t.seconds_ = seconds + carry;
  t.nanos_ = static_cast<std::int32_t>(nanoseconds - carry * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes; at least "Z" follows.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Requiring at least 20 bytes also makes the read of text[19] below stay in bounds.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return Fail(parseError(text, "not RFC 3339 date and time"));
  }
  if (month < 1 || month > 12) return Fail(parseError(text, "month out of range"));
  // Checked after the month, because daysInMonth needs a valid month: 2024-02-29 passes,
  // 2023-02-29 fails.
  if (day < 1 || day > daysInMonth(year, month)) return Fail(parseError(text, "day out of range"));
  if (hour > 23) return Fail(parseError(text, "hour out of range"));
  if (minute > 59) return Fail(parseError(text, "minute out of range"));
  // A leap second (60) is rejected.
  if (second > 59) return Fail(parseError(text, "second out of range"));

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // RFC 3339 sets no limit on the digits; those beyond nanoseconds are dropped.
    while (pos < text.size() && IsASCIIDigit(text[pos])) {
      if (++digits <= 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return Fail(parseError(text, "not RFC 3339 date and time"));
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  std::string_view zone = text.substr(pos);
  std::int32_t offset = 0;
  // Only an upper-case "Z" matches; anything else must be exactly "±HH:MM".
  if (zone != "Z") {
    int offsetHours = 0, offsetMinutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !readDigits(zone, 1, 2, offsetHours) || zone[3] != ':' ||
        !readDigits(zone, 4, 2, offsetMinutes)) {
      return Fail(parseError(text, "not RFC 3339 date and time"));
    }
    if (offsetHours > 23 || offsetMinutes > 59) {
      return Fail(parseError(text, "time zone offset out of range"));
    }
    // "-05:30" gives (5*60 + 30)*60 = 19800, which is then negated.
    offset = (offsetHours * 60 + offsetMinutes) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  const std::int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Subtracts the offset to reach UTC: 12:00+02:00 is stored as 10:00 UTC, with +02:00 kept for
  // formatting.
  return FromUnix(local - offset, nanos, offset);
}

std::string Time::FormatRFC3339() const {
  const std::int64_t local = seconds_ + offset_;
  // Floor division keeps the second of day non-negative: local second -1 becomes day -1, second
  // 86399, that is 1969-12-31T23:59:59.
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secondOfDay = local - days * kSecondsPerDay;
  const Civil date = civilFromDays(days);

  std::string out;
  out.reserve(35);
  appendPadded(out, date.year, 4);
  out.push_back('-');
  appendPadded(out, date.month, 2);
  out.push_back('-');
  appendPadded(out, date.day, 2);
  out.push_back('T');
  appendPadded(out, secondOfDay / 3600, 2);
  out.push_back(':');
  appendPadded(out, secondOfDay / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, secondOfDay % 60, 2);
  if (nanos_ != 0) {
    std::string fraction;
    appendPadded(fraction, nanos_, 9);
    while (fraction.back() == '0') fraction.pop_back();
    out.push_back('.');
    out += fraction;
  }
  // A zero offset is always written as "Z", so a parsed "+00:00" comes back as "Z".
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t magnitude = std::abs(offset_);
    out.push_back(offset_ < 0 ? '-' : '+');
    appendPadded(out, magnitude / 3600, 2);
    out.push_back(':');
    appendPadded(out, magnitude / 60 % 60, 2);
  }
  return out;
}

// Ignores the offset, so the zero instant counts as zero in any zone.
bool Time::IsZero() const noexcept { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

Time Time::InLocalZone() const { return In(LocalOffsetAt(seconds_)); }

Time Time::UTC() const noexcept { return In(0); }

Time Time::In(std::int32_t offsetSeconds) const noexcept {
  // 0000-01-01T00:00:00 and 10000-01-01T00:00:00 as local seconds since 1970.
  constexpr std::int64_t kFirstWritable = -62167219200;
  // This is kLastUnixSecondOfYear9999 + 1. Out of range, or on overflow, the time is returned
  // unchanged, offset included.
  constexpr std::int64_t kFirstUnwritable = 253402300800;
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds_, offsetSeconds, &local) || local < kFirstWritable ||
      local >= kFirstUnwritable) {
    return *this;
  }
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const noexcept {
  const std::int64_t count = d.count();
  // C++ truncation gives a remainder with the sign of d, so the sum below lies strictly between
  // -1e9 and 2e9 and one correction step is enough.
  const std::int64_t wholeSeconds = count / kNanosPerSecond;
  std::int64_t nanos = nanos_ + count % kNanosPerSecond;
  std::int64_t seconds = seconds_ + wholeSeconds;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++seconds;
  }
  Time t = *this;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<std::int32_t>(nanos);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const noexcept {
  using Limits = std::numeric_limits<std::int64_t>;
  // Differences beyond about 292 years saturate instead of wrapping.
  std::int64_t seconds = 0;
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  // Short-circuits at the first overflowing step; the nanosecond difference alone always lies
  // strictly between -1e9 and 1e9.
  const bool overflow = __builtin_sub_overflow(seconds_, other.seconds_, &seconds) ||
                        __builtin_mul_overflow(seconds, kNanosPerSecond, &scaled) ||
                        __builtin_add_overflow(scaled, std::int64_t{nanos_} - other.nanos_, &total);
  if (overflow) {
    // Saturates in the direction of the true difference, which Before gives.
    return std::chrono::nanoseconds(Before(other) ? Limits::min() : Limits::max());
  }
  return std::chrono::nanoseconds(total);
}

bool Time::Before(const Time& other) const noexcept {
  // A plain comparison in order works because nanos_ is kept within 0..999999999.
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

bool Time::After(const Time& other) const noexcept { return other.Before(*this); }

bool Time::Equal(const Time& other) const noexcept {
  return seconds_ == other.seconds_ && nanos_ == other.nanos_;
}

}  // namespace quelmaris

#include "wireguard/tool_output.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "wireguard/ip_text.h"

namespace quelmaris::wireguard {
namespace {

using namespace std::chrono_literals;

// The white-space separated fields of one line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inField = false;
  std::size_t i = 0;
  while (i < line.size()) {
    DecodedRune r = DecodeRune(line.substr(i));
    const bool space = r.valid && IsSpaceRune(r.rune);
    if (space && inField) {
      out.push_back(line.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += r.size;
  }
  if (inField) out.push_back(line.substr(start));
  return out;
}

// Calls `f` with the fields of every line of the output.
template <class F>
void forEachLine(std::string_view output, F&& f) {
  for (;;) {
    auto end = output.find('\n');
    f(fields(output.substr(0, end)));
    if (end == std::string_view::npos) return;
    output.remove_prefix(end + 1);
  }
}

// The positive handshake times, one per qualifying "<key> <seconds>" line. A time past the year
// 9999 cannot be written as RFC 3339 and is no more a handshake than an unreadable one.
template <class F>
void forEachHandshake(std::string_view output, F&& f) {
  forEachLine(output, [&](const std::vector<std::string_view>& line) {
    if (line.size() != 2) return;
    auto seconds = parseSignedDecimal(line[1]);
    if (!seconds || *seconds <= 0 || *seconds > Time::kLastUnixSecondOfYear9999) return;
    f(*seconds);
  });
}

}  // namespace

Result<Stats> parseTransfer(std::string_view output) {
  Stats stats;
  bool seen = false;
  forEachLine(output, [&](const std::vector<std::string_view>& line) {
    if (line.size() != 3) return;
    auto received = parseUnsignedDecimal(line[1]);
    auto sent = parseUnsignedDecimal(line[2]);
    if (!received || !sent) return;
    // Counters wrap like the unsigned 64-bit values they are.
    stats.ReceiveBytes += *received;
    stats.SendBytes += *sent;
    seen = true;
  });
  if (!seen) return Fail("WireGuard 没有返回有效流量数据");
  return stats;
}

std::pair<Time, bool> parseLatestHandshake(std::string_view output) {
  std::optional<std::int64_t> latest;
  forEachHandshake(output, [&](std::int64_t seconds) {
    if (!latest || seconds > *latest) latest = seconds;
  });
  if (!latest) return {Time(), false};
  return {Time::FromUnix(*latest).InLocalZone(), true};
}

bool hasRecentHandshake(std::string_view output, const Time& now) {
  const Time oldest = now.Add(-180s);
  const Time newest = now.Add(60s);
  bool recent = false;
  forEachHandshake(output, [&](std::int64_t seconds) {
    const Time at = Time::FromUnix(seconds);
    if (at.After(oldest) && !at.After(newest)) recent = true;
  });
  return recent;
}

}  // namespace quelmaris::wireguard

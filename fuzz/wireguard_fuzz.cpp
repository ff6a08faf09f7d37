// Feeds outside input to the WireGuard configuration renderer and the readers of wg.exe output.
// Beyond not crashing, a rendered text must keep its line structure whatever the values were.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "wireguard/config.h"
#include "wireguard/ip_text.h"
#include "wireguard/tool_output.h"

namespace {

using namespace quelmaris;
using namespace quelmaris::wireguard;

// Builds zero to three strings of up to 64 bytes each from the provider.
std::vector<std::string> list(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& item : out) item = in.ConsumeRandomLengthString(64);
  return out;
}

// Traps with no message. libFuzzer records the input as a crash, and the replay runner's signal
// handler names it.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

void fuzzRender(FuzzedDataProvider& in) {
  // Fields are drawn in a fixed order, so the same bytes always build the same Config.
  Config c;
  c.PrivateKey = SecretBytes(in.ConsumeRandomLengthString(64));
  c.Addresses = list(in);
  c.DNS = list(in);
  // Both numbers take the full int64 range, including zero and negatives.
  c.MTU = in.ConsumeIntegral<std::int64_t>();
  c.PeerPublicKey = in.ConsumeRandomLengthString(64);
  c.Endpoint = in.ConsumeRandomLengthString(64);
  c.AllowedIPs = list(in);
  c.PersistentKeepalive = in.ConsumeIntegral<std::int64_t>();

  auto text = Render(c);
  // Render may refuse a Config, and only texts it accepts are checked.
  if (!text) return;
  const std::string_view bytes = text->view();
  std::size_t lines = 0;
  for (char ch : bytes) {
    require(ch != '\r');
    if (ch == '\n') ++lines;
  }
  // Nine fixed lines, plus one when MTU is positive and one when DNS has entries. For example, an
  // MTU of 1420 with no DNS gives 10 line feeds. A line feed carried in from any value would raise
  // the count.
  require(lines == 9u + (c.MTU > 0 ? 1u : 0u) + (c.DNS.empty() ? 0u : 1u));
  require(!bytes.empty() && bytes.back() == '\n');
  // Rendering the same Config twice must give the same bytes.
  auto again = Render(c);
  require(again && again->view() == bytes);
}

void fuzzToolOutput(FuzzedDataProvider& in) {
  // The modulo bounds the seconds below 8'000'000'000'000 in magnitude and keeps their sign.
  // Nanoseconds stay within 0..999'999'999.
  const auto now = Time::FromUnix(in.ConsumeIntegral<std::int64_t>() % 8'000'000'000'000LL,
                                  in.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999));
  const std::string output = in.ConsumeRemainingBytesAsString();
  (void)parseTransfer(output);
  auto [latest, found] = parseLatestHandshake(output);
  // A handshake is found exactly when the returned time is non-zero, and a found one must lie
  // after the Unix epoch.
  require(found != latest.IsZero());
  if (found) require(latest.Unix() > 0);
  (void)hasRecentHandshake(output, now);
}

void fuzzTexts(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRemainingBytesAsString();
  (void)validateKey(text);
  // Every address accepted without a zone must also be accepted with one.
  const bool withZone = isIPAddress(text, true);
  if (isIPAddress(text, false)) require(withZone);
  // Accepted addresses and prefixes hold no CR or LF. Addresses also hold no comma, and prefixes
  // no '%'.
  if (withZone) require(text.find_first_of("\r\n,") == std::string::npos);
  if (isIPPrefix(text)) require(text.find_first_of("\r\n%") == std::string::npos);
  // The host and port together must be shorter than the text. For example, "h:1" splits into 1 + 1
  // < 3 bytes, so at least the separator is dropped.
  if (auto split = splitHostPort(text))
    require(split->host.size() + split->port.size() < text.size());
  (void)parseSignedDecimal(text);
  (void)parseUnsignedDecimal(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Picks one of three targets, and the provider's remaining bytes feed only that target.
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      fuzzRender(in);
      break;
    case 1:
      fuzzToolOutput(in);
      break;
    default:
      fuzzTexts(in);
      break;
  }
  return 0;
}

// Feeds outside input to the WireGuard configuration renderer and the readers of wg.exe output.
// Beyond not crashing, a rendered text must keep its line structure whatever the values were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wireguard/config.h"
#include "wireguard/ip_text.h"
#include "wireguard/tool_output.h"

namespace {

using namespace quelmaris;
using namespace quelmaris::wireguard;

// Takes the fuzzer's bytes apart: small numbers from single bytes, texts up to a separator.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  unsigned Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::int64_t Int64() {
    std::uint64_t v = 0;
    const std::size_t n = std::min<std::size_t>(8, rest_.size());
    std::memcpy(&v, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<std::int64_t>(v);
  }
  // Up to the next 0xFF byte, which cannot occur in UTF-8 text and so never needs to.
  std::string Text() {
    const auto end = rest_.find('\xff');
    std::string out(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  std::string Rest() {
    std::string out(rest_);
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

std::vector<std::string> list(Input& in) {
  std::vector<std::string> out(in.Byte() % 4);
  for (auto& item : out) item = in.Text();
  return out;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void fuzzRender(Input& in) {
  Config c;
  c.PrivateKey = SecretBytes(in.Text());
  c.Addresses = list(in);
  c.DNS = list(in);
  c.MTU = in.Int64();
  c.PeerPublicKey = in.Text();
  c.Endpoint = in.Text();
  c.AllowedIPs = list(in);
  c.PersistentKeepalive = in.Int64();

  auto text = Render(c);
  if (!text) return;
  const std::string_view bytes = text->view();
  std::size_t lines = 0;
  for (char ch : bytes) {
    require(ch != '\r');
    if (ch == '\n') ++lines;
  }
  require(lines == 9u + (c.MTU > 0 ? 1u : 0u) + (c.DNS.empty() ? 0u : 1u));
  require(!bytes.empty() && bytes.back() == '\n');
  auto again = Render(c);
  require(again && again->view() == bytes);
}

void fuzzToolOutput(Input& in) {
  const auto now = Time::FromUnix(in.Int64() % 8'000'000'000'000LL,
                                  static_cast<std::int32_t>(in.Byte() * 3'900'000));
  const std::string output = in.Rest();
  (void)parseTransfer(output);
  auto [latest, found] = parseLatestHandshake(output);
  require(found != latest.IsZero());
  if (found) require(latest.Unix() > 0);
  (void)hasRecentHandshake(output, now);
}

void fuzzTexts(Input& in) {
  const std::string text = in.Rest();
  (void)validateKey(text);
  const bool withZone = isIPAddress(text, true);
  if (isIPAddress(text, false)) require(withZone);
  if (withZone) require(text.find_first_of("\r\n,") == std::string::npos);
  if (isIPPrefix(text)) require(text.find_first_of("\r\n%") == std::string::npos);
  if (auto split = splitEndpoint(text))
    require(split->host.size() + split->port.size() < text.size());
  // The endpoint's port rule read the long way: any signed decimal integer within 1..65535.
  const auto signedValue = parseSignedDecimal(text);
  const bool inRange = signedValue && *signedValue >= 1 && *signedValue <= 65535;
  const auto port = parseEndpointPort(text);
  require(port.has_value() == inRange);
  if (port) require(*port == *signedValue);
  (void)parseUnsignedDecimal(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.Byte() % 3) {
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

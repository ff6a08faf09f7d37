// The relay helper's ready file as its starter reads it. The file lies in a folder of the
// user's, so any bytes may stand in it; what decodes must be what the helper would have
// written for the same two values, and that text must decode to them again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "require.h"
#include "tcprelay/ready_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelmaris;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ready = tcprelay::DecodeReady(text);
  if (!ready) return 0;

  auto written = tcprelay::encodeReady(*ready);
  FUZZ_REQUIRE(written.has_value());
  // One compact object, "listenAddress" before "serverIp", no line feed after it.
  FUZZ_REQUIRE(written->starts_with(R"({"listenAddress":")"));
  FUZZ_REQUIRE(written->find(R"(","serverIp":")") != std::string::npos);
  FUZZ_REQUIRE(written->ends_with(R"("})"));
  for (char c : *written) FUZZ_REQUIRE(c != '\n' && c != '\r');

  auto again = tcprelay::DecodeReady(*written);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(again->ListenAddress == ready->ListenAddress);
  FUZZ_REQUIRE(again->ServerIP == ready->ServerIP);
  auto rewritten = tcprelay::encodeReady(*again);
  FUZZ_REQUIRE(rewritten.has_value() && *rewritten == *written);
  return 0;
}

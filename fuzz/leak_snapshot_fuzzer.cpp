#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "cli/leak_check.h"

// PowerShell's snapshot output is outside input: parsing must never crash, and whatever parses
// must give a report that encodes, with the verdict consistent with its flags.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelmaris;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = cli::parseWindowsNetworkSnapshot(text);
  if (!snapshot) return 0;
  for (bool formal : {false, true}) {
    cli::LeakCheckReport report = cli::evaluateLeakCheck(true, formal, *snapshot);
    if (report.Passed != (formal && report.IPv4Protected && report.DNSProtected)) std::abort();
    if (!EncodeJson(cli::ToJson(report), JsonStyle::Indented)) std::abort();
  }
  return 0;
}

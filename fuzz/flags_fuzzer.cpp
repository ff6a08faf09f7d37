// The flag parser with the flag set of "connect" (text, integer, fractional and boolean
// flags), fed the words of a command line: the input split at NUL bytes, which no argument
// can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "require.h"

namespace {

using namespace quelmaris;

struct Values {
  std::string region;
  std::string route;
  std::int64_t entryLatencyMs = 0;
  std::int64_t entryJitterMs = 0;
  double entryPacketLossPercent = 0;
  std::int64_t estimatedPathLatencyMs = 0;
  bool allowDefaultRoute = false;
  bool forceTCPFallback = false;
};

const char* const kTextFlags[] = {"region", "route"};
const char* const kIntFlags[] = {"entry-latency-ms", "entry-jitter-ms",
                                 "estimated-path-latency-ms"};
const char* const kBoolFlags[] = {"allow-default-route", "force-tcp-fallback"};
constexpr const char* kFloatFlag = "entry-packet-loss-percent";

void define(FlagSet& flags, Values& v) {
  flags.String("region", &v.region, "sg-central", "VPN 地区 ID");
  flags.String("route", &v.route, "", "VPN 中转线路 ID");
  flags.Int("entry-latency-ms", &v.entryLatencyMs, 0, "本机到所选中转入口的实测延迟");
  flags.Int("entry-jitter-ms", &v.entryJitterMs, 0, "本机到所选中转入口的抖动");
  flags.Float(kFloatFlag, &v.entryPacketLossPercent, 0, "本机到所选中转入口的丢包率");
  flags.Int("estimated-path-latency-ms", &v.estimatedPathLatencyMs, 0, "预计完整链路延迟");
  flags.Bool("allow-default-route", &v.allowDefaultRoute, false, "明确允许修改本机默认路由和 DNS");
  flags.Bool("force-tcp-fallback", &v.forceTCPFallback, false, "诊断时跳过 UDP 并验证 TCP/TLS 备用通道");
}

std::string* text(Values& v, std::string_view name) { return name == "region" ? &v.region : &v.route; }
std::int64_t* integer(Values& v, std::string_view name) {
  if (name == "entry-latency-ms") return &v.entryLatencyMs;
  if (name == "entry-jitter-ms") return &v.entryJitterMs;
  return &v.estimatedPathLatencyMs;
}
bool* boolean(Values& v, std::string_view name) {
  return name == "allow-default-route" ? &v.allowDefaultRoute : &v.forceTCPFallback;
}

bool sameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

bool same(const Values& a, const Values& b) {
  return a.region == b.region && a.route == b.route && a.entryLatencyMs == b.entryLatencyMs &&
         a.entryJitterMs == b.entryJitterMs &&
         sameDouble(a.entryPacketLossPercent, b.entryPacketLossPercent) &&
         a.estimatedPathLatencyMs == b.estimatedPathLatencyMs &&
         a.allowDefaultRoute == b.allowDefaultRoute && a.forceTCPFallback == b.forceTCPFallback;
}

std::string floatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string usageOf() {
  Values v;
  FlagSet flags("connect");
  define(flags, v);
  std::ostringstream out;
  flags.PrintUsage(out);
  return out.str();
}

// The parsed values written out again in every form the parser takes, flags after each other
// and the remaining words after a lone "--", must parse to the same values and words.
void requireRewrittenLineParsesTheSame(const FlagSet& parsed, const Values& values,
                                       const std::vector<std::string>& rest, unsigned form) {
  std::vector<std::string> line;
  const std::string dashes = form & 1 ? "-" : "--";
  auto value = [&](const std::string& name, const std::string& text) {
    // A text flag's value may begin with "-": as the next word it is still the value.
    if (form & 2) {
      line.push_back(dashes + name);
      line.push_back(text);
    } else {
      line.push_back(dashes + name + "=" + text);
    }
  };
  Values copy = values;
  for (const char* name : kTextFlags) {
    if (parsed.WasSet(name)) value(name, *text(copy, name));
  }
  for (const char* name : kIntFlags) {
    if (parsed.WasSet(name)) value(name, std::to_string(*integer(copy, name)));
  }
  if (parsed.WasSet(kFloatFlag)) value(kFloatFlag, floatText(values.entryPacketLossPercent));
  for (const char* name : kBoolFlags) {
    if (!parsed.WasSet(name)) continue;
    // Alone it means true; "=false" is the only way to say false.
    if (*boolean(copy, name) && (form & 4)) {
      line.push_back(dashes + name);
    } else {
      line.push_back(dashes + name + (*boolean(copy, name) ? "=true" : "=false"));
    }
  }
  line.push_back("--");
  line.insert(line.end(), rest.begin(), rest.end());

  Values again;
  FlagSet flags("connect");
  define(flags, again);
  std::ostringstream diagnostics;
  auto parsedAgain = flags.Parse(line, diagnostics);
  FUZZ_REQUIRE(parsedAgain.has_value());
  FUZZ_REQUIRE(diagnostics.str().empty());
  FUZZ_REQUIRE(*parsedAgain == rest);
  FUZZ_REQUIRE(same(again, values));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  unsigned form = 0;
  if (!input.empty()) {
    form = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
  }
  while (!input.empty() && args.size() < 64) {
    const auto end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }

  Values values;
  FlagSet flags("connect");
  define(flags, values);
  std::ostringstream diagnostics;
  auto rest = flags.Parse(args, diagnostics);
  const std::string listing = usageOf();

  if (!rest) {
    // The error line, then the listing; a help request prints the listing alone.
    const std::string written = diagnostics.str();
    if (rest.error().Is(Condition::HelpRequested)) {
      FUZZ_REQUIRE(written == listing);
    } else {
      FUZZ_REQUIRE(written == rest.error().Text() + "\n" + listing);
    }
    // Only a word that begins with "-" can be a flag, and so a flag error.
    FUZZ_REQUIRE(!args.empty() && args.front().size() >= 2 && args.front()[0] == '-');
    return 0;
  }

  FUZZ_REQUIRE(diagnostics.str().empty());
  // Parsing stops at the first word that is not a flag, or after a lone "--": what is left is
  // the end of the command line, starting there.
  FUZZ_REQUIRE(rest->size() <= args.size());
  const std::size_t used = args.size() - rest->size();
  for (std::size_t i = 0; i < rest->size(); ++i) FUZZ_REQUIRE((*rest)[i] == args[used + i]);
  if (!rest->empty()) {
    const std::string& next = rest->front();
    FUZZ_REQUIRE(next.size() < 2 || next[0] != '-' || (used > 0 && args[used - 1] == "--"));
  }
  if (args.empty() || args.front().size() < 2 || args.front()[0] != '-') {
    FUZZ_REQUIRE(*rest == args);
  }
  // Flags not given keep their defaults.
  if (!flags.WasSet("region")) FUZZ_REQUIRE(values.region == "sg-central");
  if (!flags.WasSet("route")) FUZZ_REQUIRE(values.route.empty());
  for (const char* name : kIntFlags) {
    if (!flags.WasSet(name)) FUZZ_REQUIRE(*integer(values, name) == 0);
  }
  if (!flags.WasSet(kFloatFlag)) FUZZ_REQUIRE(values.entryPacketLossPercent == 0);
  for (const char* name : kBoolFlags) {
    if (!flags.WasSet(name)) FUZZ_REQUIRE(!*boolean(values, name));
  }

  requireRewrittenLineParsesTheSame(flags, values, *rest, form);
  return 0;
}

// Every reply body of the control plane, decoded as each reply and record the client reads.
// Decoding must never crash; a record that decodes must write (as `account`, `regions` and
// tickets write it) text that decodes to a record writing the same text again. The stored
// session has its own target (stored_record_fuzzer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_read.h"
#include "controlplane/envelopes.h"
#include "controlplane/records.h"
#include "require.h"

namespace {

using namespace quelmaris;
using namespace quelmaris::controlplane;

template <class T>
void decode(const nlohmann::json& json) {
  T value{};
  (void)FromJson(json, value);
}

template <class T, class Write>
void requireRoundTrip(const nlohmann::json& json, Write write) {
  T value{};
  if (FromJson(json, value)) return;
  auto text = EncodeJson(write(value), JsonStyle::Compact);
  FUZZ_REQUIRE(text.has_value());
  auto reread = ParseJson(*text);
  FUZZ_REQUIRE(reread.has_value());
  T again{};
  FUZZ_REQUIRE(!FromJson(*reread, again));
  auto rewritten = EncodeJson(write(again), JsonStyle::Compact);
  FUZZ_REQUIRE(rewritten.has_value() && *rewritten == *text);
}

template <class T>
void requireRoundTrip(const nlohmann::json& json) {
  requireRoundTrip<T>(json, [](const T& value) { return ToJson(value); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto json = DecodeFirstValue(body);
  if (!json) return 0;

  decode<LoginReply>(*json);
  decode<AccountReply>(*json);
  decode<DeviceReply>(*json);
  decode<ConfigurationReply>(*json);
  decode<ReadinessReply>(*json);
  decode<TunnelHeartbeatReply>(*json);
  decode<HealthReply>(*json);
  decode<ErrorReply>(*json);
  decode<TicketReply>(*json);
  requireRoundTrip<Account>(*json);
  requireRoundTrip<Device>(*json);
  requireRoundTrip<TunnelConfiguration>(*json);
  requireRoundTrip<Region>(*json);
  requireRoundTrip<Plan>(*json);
  requireRoundTrip<SupportTicket>(*json);
  // The list replies, written back in their envelopes.
  requireRoundTrip<RegionList>(*json, [](const RegionList& v) {
    return JsonValue::Object().Add("regions", ListToJson(v.Regions));
  });
  requireRoundTrip<TicketList>(*json, [](const TicketList& v) {
    return JsonValue::Object().Add("tickets", ListToJson(v.Tickets));
  });
  requireRoundTrip<DeviceList>(*json, [](const DeviceList& v) {
    return JsonValue::Object().Add("devices", ListToJson(v.Devices));
  });
  requireRoundTrip<PlanList>(*json, [](const PlanList& v) {
    return JsonValue::Object().Add("plans", ListToJson(v.Plans));
  });
  return 0;
}

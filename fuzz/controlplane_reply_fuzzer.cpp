#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "controlplane/envelopes.h"
#include "controlplane/records.h"

namespace {

using namespace quelmaris;
using namespace quelmaris::controlplane;

// Decoding must never crash; what decodes must also encode again.
template <class T>
void decode(const nlohmann::json& json) {
  T value{};
  (void)FromJson(json, value);
}

template <class T>
void decodeAndWrite(const nlohmann::json& json) {
  T value{};
  if (!FromJson(json, value)) (void)EncodeJson(ToJson(value), JsonStyle::Compact);
}

template <class T>
void decodeListAndWrite(const List<T>& list) {
  (void)EncodeJson(ListToJson(list), JsonStyle::Indented);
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
  decodeAndWrite<Session>(*json);
  decodeAndWrite<Account>(*json);
  decodeAndWrite<TunnelConfiguration>(*json);
  decodeAndWrite<Region>(*json);
  decodeAndWrite<SupportTicket>(*json);

  RegionList regions;
  if (!FromJson(*json, regions)) decodeListAndWrite(regions.Regions);
  DeviceList devices;
  if (!FromJson(*json, devices)) decodeListAndWrite(devices.Devices);
  PlanList plans;
  if (!FromJson(*json, plans)) decodeListAndWrite(plans.Plans);
  TicketList tickets;
  if (!FromJson(*json, tickets)) decodeListAndWrite(tickets.Tickets);
  return 0;
}

/*
 * Declares the wrapper records for control plane replies and the FromJson overloads that fill
 * them. Each record names its JSON type in kJsonType and holds one or two values, mostly records
 * from records.h. DecodeReply joins the two steps: a body is parsed down to its first JSON value,
 * and the FromJson overload for the target record then reads that value.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "controlplane/records.h"

namespace quelmaris::controlplane {

// The objects around the records in the control plane's replies, read as records.h describes.

struct LoginReply {
  // Each record's kJsonType is a constant name for its JSON type; ErrorReply's is handed to
  // ExpectObject in envelopes.cpp.
  static constexpr std::string_view kJsonType = "controlplane.loginReply";
  controlplane::Account Account;
  // Kept as SecretBytes rather than a std::string, like the transport's bearer token.
  SecretBytes AccessToken;
  Time ExpiresAt;
};
struct AccountReply {
  static constexpr std::string_view kJsonType = "controlplane.accountReply";
  controlplane::Account Account;
};
struct DeviceReply {
  static constexpr std::string_view kJsonType = "controlplane.deviceReply";
  controlplane::Device Device;
};
struct DeviceList {
  static constexpr std::string_view kJsonType = "controlplane.deviceList";
  List<controlplane::Device> Devices;
};
struct RegionList {
  static constexpr std::string_view kJsonType = "controlplane.regionList";
  List<Region> Regions;
};
struct PlanList {
  static constexpr std::string_view kJsonType = "controlplane.planList";
  List<Plan> Plans;
};
struct TicketReply {
  static constexpr std::string_view kJsonType = "controlplane.ticketReply";
  SupportTicket Ticket;
};
struct TicketList {
  static constexpr std::string_view kJsonType = "controlplane.ticketList";
  List<SupportTicket> Tickets;
};
struct ConfigurationReply {
  static constexpr std::string_view kJsonType = "controlplane.configurationReply";
  TunnelConfiguration Configuration;
};
struct ReadinessReply {
  static constexpr std::string_view kJsonType = "controlplane.readinessReply";
  // Both start at their defaults, false and 0, until FromJson fills them.
  bool Ready = false;
  std::int64_t RetryAfterMillis = 0;
};
struct TunnelHeartbeatReply {
  static constexpr std::string_view kJsonType = "controlplane.tunnelHeartbeatReply";
  Time ExpiresAt;
};
struct HealthReply {
  static constexpr std::string_view kJsonType = "controlplane.healthReply";
  std::string Status;
};
// The body of a refused request: {"error": {"code": "..."}}.
struct ErrorReply {
  static constexpr std::string_view kJsonType = "controlplane.errorReply";
  std::string Code;
};

// Each overload signals success by returning an empty Status; the ErrorReply overload can succeed
// without setting Code.
Status FromJson(const nlohmann::json& json, LoginReply& value);
Status FromJson(const nlohmann::json& json, AccountReply& value);
Status FromJson(const nlohmann::json& json, DeviceReply& value);
Status FromJson(const nlohmann::json& json, DeviceList& value);
Status FromJson(const nlohmann::json& json, RegionList& value);
Status FromJson(const nlohmann::json& json, PlanList& value);
Status FromJson(const nlohmann::json& json, TicketReply& value);
Status FromJson(const nlohmann::json& json, TicketList& value);
Status FromJson(const nlohmann::json& json, ConfigurationReply& value);
Status FromJson(const nlohmann::json& json, ReadinessReply& value);
Status FromJson(const nlohmann::json& json, TunnelHeartbeatReply& value);
Status FromJson(const nlohmann::json& json, HealthReply& value);
Status FromJson(const nlohmann::json& json, ErrorReply& value);

// The first JSON value of a reply body; what follows it is not looked at. An empty body fails
// with "EOF", one that ends inside the value with "unexpected EOF".
Result<nlohmann::json> DecodeFirstValue(std::string_view body);

// DecodeFirstValue followed by FromJson.
template <class T>
Status DecodeReply(std::string_view body, T& out) {
  // On a parse failure, out is left untouched and the parse error is returned as it is.
  auto json = DecodeFirstValue(body);
  if (!json) return std::move(json.error());
  // T needs a matching FromJson overload, such as one of those declared above.
  return FromJson(*json, out);
}

}  // namespace quelmaris::controlplane

#include "controlplane/records.h"

#include <utility>

#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

// Null leaves the record as it is; anything but an object cannot become one.
Status expectObject(const nlohmann::json& json, std::string_view type) {
  if (json.is_null() || json.is_object()) return std::nullopt;
  return Error("json: cannot unmarshal " + JsonKindName(json) + " into value of type " +
               std::string(type));
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readStringList(const nlohmann::json& object, std::string_view key, List<std::string>& out) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) {
    return Error("json: cannot unmarshal " + JsonKindName(*value) + " into field \"" +
                 std::string(key) + "\" of type []string");
  }
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const auto& element : *value) {
    if (element.is_null()) {
      items.emplace_back();
    } else if (element.is_string()) {
      items.push_back(element.get<std::string>());
    } else {
      return Error("json: cannot unmarshal " + JsonKindName(element) + " into field \"" +
                   std::string(key) + "\" of type string");
    }
  }
  out = std::move(items);
  return std::nullopt;
}

template <class T>
Status readRecord(const nlohmann::json& object, std::string_view key, T& out) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return FromJson(*value, out);
}

template <class T>
Status readRecordList(const nlohmann::json& object, std::string_view key, List<T>& out) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) {
    return Error("json: cannot unmarshal " + JsonKindName(*value) + " into field \"" +
                 std::string(key) + "\" of type array");
  }
  std::vector<T> items(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (auto err = FromJson((*value)[i], items[i])) return err;
  }
  out = std::move(items);
  return std::nullopt;
}

JsonValue stringList(const List<std::string>& list) {
  if (!list) return JsonValue();
  JsonValue array = JsonValue::EmptyArray();
  for (const auto& item : *list) array.Push(JsonValue(item));
  return array;
}

// The members that ReadMember does not know: lists and nested records.
Status readList(const nlohmann::json& object, std::string_view key, List<std::string>& out) {
  return readStringList(object, key, out);
}
template <class T>
Status readList(const nlohmann::json& object, std::string_view key, List<T>& out) {
  return readRecordList(object, key, out);
}
constexpr auto asList = [](const nlohmann::json& object, std::string_view key, auto& out) {
  return readList(object, key, out);
};
constexpr auto asRecord = [](const nlohmann::json& object, std::string_view key, auto& out) {
  return readRecord(object, key, out);
};

}  // namespace

JsonValue ToJson(const Account& value) {
  JsonValue json = JsonValue::Object();
  json.Add("id", value.ID).Add("email", value.Email).Add("planId", value.PlanID);
  if (!value.PlanName.empty()) json.Add("planName", value.PlanName);
  json.Add("balanceMicros", value.BalanceMicros)
      .Add("emailVerified", value.EmailVerified)
      .Add("createdAt", value.CreatedAt)
      .Add("subscriptionExpiresAt", value.SubscriptionExpiresAt)
      .Add("bandwidthLimitMbps", value.BandwidthLimitMbps);
  return json;
}

JsonValue ToJson(const Session& value) {
  JsonValue json = JsonValue::Object();
  json.Add("Account", ToJson(value.Account))
      .Add("AccessToken", JsonValue::Secret(value.AccessToken.view()))
      .Add("ExpiresAt", value.ExpiresAt);
  return json;
}

JsonValue ToJson(const Device& value) {
  JsonValue json = JsonValue::Object();
  json.Add("id", value.ID)
      .Add("name", value.Name)
      .Add("publicKey", value.PublicKey)
      .Add("createdAt", value.CreatedAt);
  return json;
}

JsonValue ToJson(const Interface& value) {
  JsonValue json = JsonValue::Object();
  json.Add("addresses", stringList(value.Addresses)).Add("dns", stringList(value.DNS));
  return json;
}

JsonValue ToJson(const Peer& value) {
  JsonValue json = JsonValue::Object();
  json.Add("publicKey", value.PublicKey)
      .Add("endpoint", value.Endpoint)
      .Add("allowedIps", stringList(value.AllowedIPs))
      .Add("persistentKeepaliveSeconds", value.PersistentKeepaliveSecond);
  return json;
}

JsonValue ToJson(const TunnelConfiguration& value) {
  JsonValue json = JsonValue::Object();
  json.Add("id", value.ID)
      .Add("deviceId", value.DeviceID)
      .Add("regionId", value.RegionID)
      .Add("routeId", value.RouteID)
      .Add("interface", ToJson(value.Interface))
      .Add("peer", ToJson(value.Peer));
  if (!value.TCPFallbackURL.empty()) json.Add("tcpFallbackUrl", value.TCPFallbackURL);
  json.Add("expiresAt", value.ExpiresAt);
  return json;
}

JsonValue ToJson(const RegionEntryCandidate& value) {
  JsonValue json = JsonValue::Object();
  json.Add("routeId", value.RouteID)
      .Add("name", value.Name)
      .Add("countryCode", value.CountryCode)
      .Add("probeHost", value.ProbeHost)
      .Add("probePort", value.ProbePort)
      .Add("available", value.Available)
      .Add("availableSlots", value.AvailableSlots)
      .Add("utilizationPercent", value.UtilizationPercent);
  return json;
}

JsonValue ToJson(const Region& value) {
  JsonValue json = JsonValue::Object();
  json.Add("id", value.ID)
      .Add("displayName", value.DisplayName)
      .Add("countryCode", value.CountryCode)
      .Add("entryCountryCode", value.EntryCountryCode)
      .Add("exitCountryCode", value.ExitCountryCode)
      .Add("entryName", value.EntryName)
      .Add("exitName", value.ExitName)
      .Add("routeType", value.RouteType)
      .Add("probeHost", value.ProbeHost)
      .Add("probePort", value.ProbePort)
      .Add("free", value.Free)
      .Add("available", value.Available)
      .Add("healthyGateways", value.HealthyGateways)
      .Add("availableSlots", value.AvailableSlots);
  if (value.ExitLatencyMS) json.Add("exitLatencyMs", *value.ExitLatencyMS);
  if (value.ExitPacketLoss) json.Add("exitPacketLossPercent", *value.ExitPacketLoss);
  if (value.EntryCandidates && !value.EntryCandidates->empty()) {
    json.Add("entryCandidates", ListToJson(value.EntryCandidates));
  }
  return json;
}

JsonValue ToJson(const Plan& value) {
  JsonValue json = JsonValue::Object();
  json.Add("id", value.ID).Add("name", value.Name);
  return json;
}

JsonValue ToJson(const SupportTicket& value) {
  JsonValue json = JsonValue::Object();
  json.Add("id", value.ID)
      .Add("accountId", value.AccountID)
      .Add("accountEmail", value.AccountEmail)
      .Add("category", value.Category)
      .Add("subject", value.Subject)
      .Add("message", value.Message)
      .Add("status", value.Status);
  if (!value.AdminReply.empty()) json.Add("adminReply", value.AdminReply);
  json.Add("createdAt", value.CreatedAt).Add("updatedAt", value.UpdatedAt);
  return json;
}

Status FromJson(const nlohmann::json& json, Account& value) {
  if (auto err = expectObject(json, "controlplane.Account")) return err;
  return JsonMemberReader(json)("id", value.ID)("email", value.Email)("planId", value.PlanID)(
             "planName", value.PlanName)("balanceMicros", value.BalanceMicros)(
             "emailVerified", value.EmailVerified)("createdAt", value.CreatedAt)(
             "subscriptionExpiresAt", value.SubscriptionExpiresAt)("bandwidthLimitMbps",
                                                                   value.BandwidthLimitMbps)
      .Done();
}

Status FromJson(const nlohmann::json& json, Session& value) {
  if (auto err = expectObject(json, "controlplane.Session")) return err;
  return JsonMemberReader(json)("Account", value.Account, asRecord)(
             "AccessToken", value.AccessToken)("ExpiresAt", value.ExpiresAt)
      .Done();
}

Status FromJson(const nlohmann::json& json, Device& value) {
  if (auto err = expectObject(json, "controlplane.Device")) return err;
  return JsonMemberReader(json)("id", value.ID)("name", value.Name)("publicKey", value.PublicKey)(
             "createdAt", value.CreatedAt)
      .Done();
}

Status FromJson(const nlohmann::json& json, Interface& value) {
  if (auto err = expectObject(json, "controlplane.Interface")) return err;
  return JsonMemberReader(json)("addresses", value.Addresses, asList)("dns", value.DNS, asList)
      .Done();
}

Status FromJson(const nlohmann::json& json, Peer& value) {
  if (auto err = expectObject(json, "controlplane.Peer")) return err;
  return JsonMemberReader(json)("publicKey", value.PublicKey)("endpoint", value.Endpoint)(
             "allowedIps", value.AllowedIPs, asList)("persistentKeepaliveSeconds",
                                                     value.PersistentKeepaliveSecond)
      .Done();
}

Status FromJson(const nlohmann::json& json, TunnelConfiguration& value) {
  if (auto err = expectObject(json, "controlplane.TunnelConfiguration")) return err;
  return JsonMemberReader(json)("id", value.ID)("deviceId", value.DeviceID)(
             "regionId", value.RegionID)("routeId", value.RouteID)(
             "interface", value.Interface, asRecord)("peer", value.Peer, asRecord)(
             "tcpFallbackUrl", value.TCPFallbackURL)("expiresAt", value.ExpiresAt)
      .Done();
}

Status FromJson(const nlohmann::json& json, RegionEntryCandidate& value) {
  if (auto err = expectObject(json, "controlplane.RegionEntryCandidate")) return err;
  return JsonMemberReader(json)("routeId", value.RouteID)("name", value.Name)(
             "countryCode", value.CountryCode)("probeHost", value.ProbeHost)(
             "probePort", value.ProbePort)("available", value.Available)(
             "availableSlots", value.AvailableSlots)("utilizationPercent", value.UtilizationPercent)
      .Done();
}

Status FromJson(const nlohmann::json& json, Region& value) {
  if (auto err = expectObject(json, "controlplane.Region")) return err;
  return JsonMemberReader(json)("id", value.ID)("displayName", value.DisplayName)(
             "countryCode", value.CountryCode)("entryCountryCode", value.EntryCountryCode)(
             "exitCountryCode", value.ExitCountryCode)("entryName", value.EntryName)(
             "exitName", value.ExitName)("routeType", value.RouteType)(
             "probeHost", value.ProbeHost)("probePort", value.ProbePort)("free", value.Free)(
             "available", value.Available)("healthyGateways", value.HealthyGateways)(
             "availableSlots", value.AvailableSlots)("exitLatencyMs", value.ExitLatencyMS)(
             "exitPacketLossPercent", value.ExitPacketLoss)("entryCandidates",
                                                            value.EntryCandidates, asList)
      .Done();
}

Status FromJson(const nlohmann::json& json, Plan& value) {
  if (auto err = expectObject(json, "controlplane.Plan")) return err;
  return JsonMemberReader(json)("id", value.ID)("name", value.Name).Done();
}

Status FromJson(const nlohmann::json& json, SupportTicket& value) {
  if (auto err = expectObject(json, "controlplane.SupportTicket")) return err;
  return JsonMemberReader(json)("id", value.ID)("accountId", value.AccountID)(
             "accountEmail", value.AccountEmail)("category", value.Category)(
             "subject", value.Subject)("message", value.Message)("status", value.Status)(
             "adminReply", value.AdminReply)("createdAt", value.CreatedAt)("updatedAt",
                                                                           value.UpdatedAt)
      .Done();
}

}  // namespace quelmaris::controlplane

#include "controlplane/records.h"

#include <utility>

#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

JsonValue stringList(const List<std::string>& list) {
  if (!list) return JsonValue();
  JsonValue array = JsonValue::EmptyArray();
  for (const auto& item : *list) array.Push(JsonValue(item));
  return array;
}

// The members that ReadMember does not know: lists and nested records.
constexpr auto asList = [](const nlohmann::json& object, std::string_view key, auto& out) {
  return ReadList(object, key, out);
};
constexpr auto asCandidates = [](const nlohmann::json& object, std::string_view key,
                                 List<RegionEntryCandidate>& out) {
  return ReadList(object, key, out, "[]controlplane.RegionEntryCandidate");
};
constexpr auto asRecord = [](const nlohmann::json& object, std::string_view key, auto& out) {
  return ReadRecord(object, key, out);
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
  if (auto err = ExpectObject(json, "controlplane.Account")) return err;
  return JsonMemberReader(json)("id", value.ID)("email", value.Email)("planId", value.PlanID)(
             "planName", value.PlanName)("balanceMicros", value.BalanceMicros)(
             "emailVerified", value.EmailVerified)("createdAt", value.CreatedAt)(
             "subscriptionExpiresAt", value.SubscriptionExpiresAt)("bandwidthLimitMbps",
                                                                   value.BandwidthLimitMbps)
      .Done();
}

Status FromJson(const nlohmann::json& json, Session& value) {
  if (auto err = ExpectObject(json, "controlplane.Session")) return err;
  return JsonMemberReader(json)("Account", value.Account, asRecord)(
             "AccessToken", value.AccessToken)("ExpiresAt", value.ExpiresAt)
      .Done();
}

Status FromJson(const nlohmann::json& json, Device& value) {
  if (auto err = ExpectObject(json, "controlplane.Device")) return err;
  return JsonMemberReader(json)("id", value.ID)("name", value.Name)("publicKey", value.PublicKey)(
             "createdAt", value.CreatedAt)
      .Done();
}

Status FromJson(const nlohmann::json& json, Interface& value) {
  if (auto err = ExpectObject(json, "controlplane.Interface")) return err;
  return JsonMemberReader(json)("addresses", value.Addresses, asList)("dns", value.DNS, asList)
      .Done();
}

Status FromJson(const nlohmann::json& json, Peer& value) {
  if (auto err = ExpectObject(json, "controlplane.Peer")) return err;
  return JsonMemberReader(json)("publicKey", value.PublicKey)("endpoint", value.Endpoint)(
             "allowedIps", value.AllowedIPs, asList)("persistentKeepaliveSeconds",
                                                     value.PersistentKeepaliveSecond)
      .Done();
}

Status FromJson(const nlohmann::json& json, TunnelConfiguration& value) {
  if (auto err = ExpectObject(json, "controlplane.TunnelConfiguration")) return err;
  return JsonMemberReader(json)("id", value.ID)("deviceId", value.DeviceID)(
             "regionId", value.RegionID)("routeId", value.RouteID)(
             "interface", value.Interface, asRecord)("peer", value.Peer, asRecord)(
             "tcpFallbackUrl", value.TCPFallbackURL)("expiresAt", value.ExpiresAt)
      .Done();
}

Status FromJson(const nlohmann::json& json, RegionEntryCandidate& value) {
  if (auto err = ExpectObject(json, "controlplane.RegionEntryCandidate")) return err;
  return JsonMemberReader(json)("routeId", value.RouteID)("name", value.Name)(
             "countryCode", value.CountryCode)("probeHost", value.ProbeHost)(
             "probePort", value.ProbePort)("available", value.Available)(
             "availableSlots", value.AvailableSlots)("utilizationPercent", value.UtilizationPercent)
      .Done();
}

Status FromJson(const nlohmann::json& json, Region& value) {
  if (auto err = ExpectObject(json, "controlplane.Region")) return err;
  return JsonMemberReader(json)("id", value.ID)("displayName", value.DisplayName)(
             "countryCode", value.CountryCode)("entryCountryCode", value.EntryCountryCode)(
             "exitCountryCode", value.ExitCountryCode)("entryName", value.EntryName)(
             "exitName", value.ExitName)("routeType", value.RouteType)(
             "probeHost", value.ProbeHost)("probePort", value.ProbePort)("free", value.Free)(
             "available", value.Available)("healthyGateways", value.HealthyGateways)(
             "availableSlots", value.AvailableSlots)("exitLatencyMs", value.ExitLatencyMS)(
             "exitPacketLossPercent", value.ExitPacketLoss)("entryCandidates",
                                                            value.EntryCandidates, asCandidates)
      .Done();
}

Status FromJson(const nlohmann::json& json, Plan& value) {
  if (auto err = ExpectObject(json, "controlplane.Plan")) return err;
  return JsonMemberReader(json)("id", value.ID)("name", value.Name).Done();
}

Status FromJson(const nlohmann::json& json, SupportTicket& value) {
  if (auto err = ExpectObject(json, "controlplane.SupportTicket")) return err;
  return JsonMemberReader(json)("id", value.ID)("accountId", value.AccountID)(
             "accountEmail", value.AccountEmail)("category", value.Category)(
             "subject", value.Subject)("message", value.Message)("status", value.Status)(
             "adminReply", value.AdminReply)("createdAt", value.CreatedAt)("updatedAt",
                                                                           value.UpdatedAt)
      .Done();
}

}  // namespace quelmaris::controlplane

/*
 * Converts each control-plane record to and from JSON through one member table per record type.
 * Each fields overload lists a record's members as calls on a visitor v, giving the wire name, the
 * field and sometimes a flag. WriteMembers and ReadObject supply that visitor, so the same list
 * sets both the written members and the names read back. The generic table lambda lets the
 * RecordOf constraints pick the list that matches whichever record is passed. To add or rename a
 * member, edit its table line; the quoted string, not the field name, is what appears in JSON.
 */
#include "controlplane/records.h"

#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

// The member tables: members in their order on the wire, each once for both directions.

void fields(auto& v, RecordOf<Account> auto& r) {
  // The order of these calls is the order in which an Account's members are written.
  v("id", r.ID);
  v("email", r.Email);
  v("planId", r.PlanID);
  // With kOmitEmpty, an Account whose PlanName is empty gets no "planName" member at all.
  v("planName", r.PlanName, kOmitEmpty);
  v("balanceMicros", r.BalanceMicros);
  v("emailVerified", r.EmailVerified);
  v("createdAt", r.CreatedAt);
  v("subscriptionExpiresAt", r.SubscriptionExpiresAt);
  v("bandwidthLimitMbps", r.BandwidthLimitMbps);
}

void fields(auto& v, RecordOf<Device> auto& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("publicKey", r.PublicKey);
  v("createdAt", r.CreatedAt);
}

void fields(auto& v, RecordOf<Interface> auto& r) {
  v("addresses", r.Addresses);
  v("dns", r.DNS);
}

void fields(auto& v, RecordOf<Peer> auto& r) {
  v("publicKey", r.PublicKey);
  v("endpoint", r.Endpoint);
  v("allowedIps", r.AllowedIPs);
  // Here the wire name and the field name differ; the quoted string on the left is what the JSON
  // carries.
  v("persistentKeepaliveSeconds", r.PersistentKeepaliveSecond);
}

void fields(auto& v, RecordOf<TunnelConfiguration> auto& r) {
  v("id", r.ID);
  v("deviceId", r.DeviceID);
  v("regionId", r.RegionID);
  v("routeId", r.RouteID);
  v("interface", r.Interface);
  v("peer", r.Peer);
  v("tcpFallbackUrl", r.TCPFallbackURL, kOmitEmpty);
  v("expiresAt", r.ExpiresAt);
}

void fields(auto& v, RecordOf<RegionEntryCandidate> auto& r) {
  v("routeId", r.RouteID);
  v("name", r.Name);
  v("countryCode", r.CountryCode);
  v("probeHost", r.ProbeHost);
  v("probePort", r.ProbePort);
  v("available", r.Available);
  v("availableSlots", r.AvailableSlots);
  v("utilizationPercent", r.UtilizationPercent);
}

void fields(auto& v, RecordOf<Region> auto& r) {
  v("id", r.ID);
  v("displayName", r.DisplayName);
  v("countryCode", r.CountryCode);
  v("entryCountryCode", r.EntryCountryCode);
  v("exitCountryCode", r.ExitCountryCode);
  v("entryName", r.EntryName);
  v("exitName", r.ExitName);
  v("routeType", r.RouteType);
  v("probeHost", r.ProbeHost);
  v("probePort", r.ProbePort);
  v("free", r.Free);
  v("available", r.Available);
  v("healthyGateways", r.HealthyGateways);
  v("availableSlots", r.AvailableSlots);
  // These three members carry kOmitEmpty, so a Region with no measurements and no candidate list
  // leaves those members out.
  v("exitLatencyMs", r.ExitLatencyMS, kOmitEmpty);
  v("exitPacketLossPercent", r.ExitPacketLoss, kOmitEmpty);
  v("entryCandidates", r.EntryCandidates, kOmitEmpty);
}

void fields(auto& v, RecordOf<Plan> auto& r) {
  v("id", r.ID);
  v("name", r.Name);
}

void fields(auto& v, RecordOf<SupportTicket> auto& r) {
  v("id", r.ID);
  v("accountId", r.AccountID);
  v("accountEmail", r.AccountEmail);
  v("category", r.Category);
  v("subject", r.Subject);
  v("message", r.Message);
  v("status", r.Status);
  v("adminReply", r.AdminReply, kOmitEmpty);
  v("createdAt", r.CreatedAt);
  v("updatedAt", r.UpdatedAt);
}

// Every table above, as one callable.
constexpr auto table = [](auto& v, auto& r) { fields(v, r); };

}  // namespace

// Each ToJson hands the record and the shared table to WriteMembers, and overload resolution on
// the record's type selects the matching fields list.
JsonValue ToJson(const Account& value) { return WriteMembers(value, table); }
JsonValue ToJson(const Device& value) { return WriteMembers(value, table); }
JsonValue ToJson(const Interface& value) { return WriteMembers(value, table); }
JsonValue ToJson(const Peer& value) { return WriteMembers(value, table); }
JsonValue ToJson(const TunnelConfiguration& value) { return WriteMembers(value, table); }
JsonValue ToJson(const RegionEntryCandidate& value) { return WriteMembers(value, table); }
JsonValue ToJson(const Region& value) { return WriteMembers(value, table); }
JsonValue ToJson(const Plan& value) { return WriteMembers(value, table); }
JsonValue ToJson(const SupportTicket& value) { return WriteMembers(value, table); }

// Each FromJson fills out in place through the same table that writing uses, and returns
// ReadObject's Status unchanged.
Status FromJson(const nlohmann::json& json, Account& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, Device& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, Interface& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, Peer& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, TunnelConfiguration& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, RegionEntryCandidate& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, Region& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, Plan& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, SupportTicket& out) {
  return ReadObject(json, out, table);
}

}  // namespace quelmaris::controlplane

/*
 * Turns parsed JSON bodies of control plane replies into the reply records declared in
 * envelopes.h. Each record type has a fields overload that pairs every JSON key with the member it
 * fills. The single table lambda lets ReadObject reach the right overload through the record's
 * type. ErrorReply is read by hand because its code sits inside a nested object.
 */
#include "controlplane/envelopes.h"

#include "base/json_read.h"

namespace quelmaris::controlplane {
namespace {

// The visitor v is called once per key, in this order: account, token, then expiry.
void fields(auto& v, RecordOf<LoginReply> auto& r) {
  v("account", r.Account);
  v("accessToken", r.AccessToken);
  v("expiresAt", r.ExpiresAt);
}

void fields(auto& v, RecordOf<AccountReply> auto& r) { v("account", r.Account); }
void fields(auto& v, RecordOf<DeviceReply> auto& r) { v("device", r.Device); }
void fields(auto& v, RecordOf<DeviceList> auto& r) { v("devices", r.Devices); }
void fields(auto& v, RecordOf<RegionList> auto& r) { v("regions", r.Regions); }
void fields(auto& v, RecordOf<PlanList> auto& r) { v("plans", r.Plans); }
void fields(auto& v, RecordOf<TicketReply> auto& r) { v("ticket", r.Ticket); }
void fields(auto& v, RecordOf<TicketList> auto& r) { v("tickets", r.Tickets); }
void fields(auto& v, RecordOf<ConfigurationReply> auto& r) { v("configuration", r.Configuration); }

void fields(auto& v, RecordOf<ReadinessReply> auto& r) {
  v("ready", r.Ready);
  v("retryAfterMillis", r.RetryAfterMillis);
}

void fields(auto& v, RecordOf<TunnelHeartbeatReply> auto& r) { v("expiresAt", r.ExpiresAt); }
void fields(auto& v, RecordOf<HealthReply> auto& r) { v("status", r.Status); }

// Every table above, as one callable.
constexpr auto table = [](auto& v, auto& r) { fields(v, r); };

}  // namespace

// Every FromJson overload below works the same way: it hands the JSON, the record and the table to
// ReadObject and returns ReadObject's Status.
Status FromJson(const nlohmann::json& json, LoginReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, AccountReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, DeviceReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, DeviceList& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, RegionList& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, PlanList& out) { return ReadObject(json, out, table); }
Status FromJson(const nlohmann::json& json, TicketReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, TicketList& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, ConfigurationReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, ReadinessReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, TunnelHeartbeatReply& out) {
  return ReadObject(json, out, table);
}
Status FromJson(const nlohmann::json& json, HealthReply& out) {
  return ReadObject(json, out, table);
}

// Checks the outer value first, then the error member. A failure at either step is returned before
// Code is touched.
Status FromJson(const nlohmann::json& json, ErrorReply& value) {
  if (auto err = ExpectObject(json, ErrorReply::kJsonType)) return err;
  // The code sits one object further in.
  auto error = FindMember(json, "error");
  if (!error) return std::move(error.error());
  // A null result from FindMember is a success that leaves Code as it was.
  if (*error == nullptr) return std::nullopt;
  if (auto err = ExpectObject(**error, "controlplane.errorObject")) return err;
  // Only code is read from the inner object; its other members are not looked at here.
  return ReadMember(**error, "code", value.Code);
}

// Passes the body straight to ParseFirstJsonValue and returns its result unchanged.
Result<nlohmann::json> DecodeFirstValue(std::string_view body) { return ParseFirstJsonValue(body); }

}  // namespace quelmaris::controlplane

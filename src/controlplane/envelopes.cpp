#include "controlplane/envelopes.h"

#include "base/json_read.h"

namespace quelmaris::controlplane {

Status FromJson(const nlohmann::json& json, LoginReply& value) {
  if (auto err = ExpectObject(json, "controlplane.loginReply")) return err;
  if (auto err = ReadRecord(json, "account", value.Account)) return err;
  if (auto err = ReadMember(json, "accessToken", value.AccessToken)) return err;
  return ReadMember(json, "expiresAt", value.ExpiresAt);
}

Status FromJson(const nlohmann::json& json, AccountReply& value) {
  if (auto err = ExpectObject(json, "controlplane.accountReply")) return err;
  return ReadRecord(json, "account", value.Account);
}

Status FromJson(const nlohmann::json& json, DeviceReply& value) {
  if (auto err = ExpectObject(json, "controlplane.deviceReply")) return err;
  return ReadRecord(json, "device", value.Device);
}

Status FromJson(const nlohmann::json& json, DeviceList& value) {
  if (auto err = ExpectObject(json, "controlplane.deviceList")) return err;
  return ReadList(json, "devices", value.Devices, "[]controlplane.Device");
}

Status FromJson(const nlohmann::json& json, RegionList& value) {
  if (auto err = ExpectObject(json, "controlplane.regionList")) return err;
  return ReadList(json, "regions", value.Regions, "[]controlplane.Region");
}

Status FromJson(const nlohmann::json& json, PlanList& value) {
  if (auto err = ExpectObject(json, "controlplane.planList")) return err;
  return ReadList(json, "plans", value.Plans, "[]controlplane.Plan");
}

Status FromJson(const nlohmann::json& json, TicketReply& value) {
  if (auto err = ExpectObject(json, "controlplane.ticketReply")) return err;
  return ReadRecord(json, "ticket", value.Ticket);
}

Status FromJson(const nlohmann::json& json, TicketList& value) {
  if (auto err = ExpectObject(json, "controlplane.ticketList")) return err;
  return ReadList(json, "tickets", value.Tickets, "[]controlplane.SupportTicket");
}

Status FromJson(const nlohmann::json& json, ConfigurationReply& value) {
  if (auto err = ExpectObject(json, "controlplane.configurationReply")) return err;
  return ReadRecord(json, "configuration", value.Configuration);
}

Status FromJson(const nlohmann::json& json, ReadinessReply& value) {
  if (auto err = ExpectObject(json, "controlplane.readinessReply")) return err;
  if (auto err = ReadMember(json, "ready", value.Ready)) return err;
  return ReadMember(json, "retryAfterMillis", value.RetryAfterMillis);
}

Status FromJson(const nlohmann::json& json, TunnelHeartbeatReply& value) {
  if (auto err = ExpectObject(json, "controlplane.tunnelHeartbeatReply")) return err;
  return ReadMember(json, "expiresAt", value.ExpiresAt);
}

Status FromJson(const nlohmann::json& json, HealthReply& value) {
  if (auto err = ExpectObject(json, "controlplane.healthReply")) return err;
  return ReadMember(json, "status", value.Status);
}

Status FromJson(const nlohmann::json& json, ErrorReply& value) {
  if (auto err = ExpectObject(json, "controlplane.errorReply")) return err;
  // The code sits one object further in.
  auto error = FindMember(json, "error");
  if (!error) return std::move(error.error());
  if (*error == nullptr) return std::nullopt;
  if (auto err = ExpectObject(**error, "controlplane.errorObject")) return err;
  return ReadMember(**error, "code", value.Code);
}

Result<nlohmann::json> DecodeFirstValue(std::string_view body) { return ParseFirstJsonValue(body); }

}  // namespace quelmaris::controlplane
